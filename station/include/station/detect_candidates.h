#pragma once
// The flash parts the flash auto-detect found for a drive: each candidate is
// a vendor of the flash list and a part row within that vendor. The detect
// result dialog lists them and applies the one the operator picks.

#include <array>

namespace fleetburn {

// Matching stops at this many candidates.
inline constexpr int kDetectCandidateLimit = 10;

struct DetectCandidates {
  int count = 0;  // 0 .. kDetectCandidateLimit
  std::array<int, kDetectCandidateLimit> vendorIdx{};
  std::array<int, kDetectCandidateLimit> partIdx{};  // the row within the vendor's rows
};

}  // namespace fleetburn
