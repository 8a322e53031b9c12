// Puts the USB drives of a scenario on a bus a kernel sees: each drive is a
// USB mass-storage device served over usbredir on a socket of its own, for a
// virtual machine's usb-redir device on the port the scenario gives it.
//
//   drivesim_usb SCENARIO FOLDER          serves until SIGTERM or SIGINT
//   drivesim_usb --layout SCENARIO FOLDER prints the tree and the sockets
//
// Every drive on a port of the scenario's USB tree listens on
// FOLDER/<hub>-<port>.sock; a connection is the device plugged in (the drive
// powers up), its end the device pulled out (the drive powers off). When the
// program is asked to end it writes FOLDER/<hub>-<port>.state: what the drive
// holds as it powers up once more (its run state, INQUIRY, the IDENTIFY texts
// behind a bridge, the USB identity), for the checks after a run.
//
// --layout prints one line per hub interface, hub and drive, in the order a
// hub comes after the one it is plugged into:
//   root NAME PORTS
//   hub NAME ROOT PATH PORTS          PATH: the port numbers from the root, dotted
//   drive SLOT ROOT PATH SOCKET SERIAL

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <usbredirparser.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drivesim/scenario.h"
#include "drivesim/usb_device.h"

namespace {

namespace fs = std::filesystem;
using drivesim::BulkCommand;
using drivesim::Drive;
using drivesim::EndpointReply;
using drivesim::UsbDriveOnPort;
using drivesim::UsbMassStorage;
using platform::storage::ScsiOutcome;

constexpr int kPollMs = 200;

std::string slotName(const drivesim::PortRef& at) { return at.hub + "-" + std::to_string(at.port); }

// The root hub a hub hangs from and the dotted port path down to it.
struct Place {
  std::string root;
  std::string path;  // empty for a root hub
};

std::map<std::string, Place> placesOf(const drivesim::UsbTopology& topology) {
  std::map<std::string, Place> places;
  for (const drivesim::HubSpec& hub : topology.hubs()) {
    if (!hub.at) {
      places[hub.name] = {hub.name, ""};
      continue;
    }
    const Place& parent = places[hub.at->hub];
    const std::string port = std::to_string(hub.at->port);
    places[hub.name] = {parent.root, parent.path.empty() ? port : parent.path + "." + port};
  }
  return places;
}

Place placeOf(const std::map<std::string, Place>& places, const drivesim::PortRef& at) {
  const Place& hub = places.at(at.hub);
  const std::string port = std::to_string(at.port);
  return {hub.root, hub.path.empty() ? port : hub.path + "." + port};
}

int printLayout(drivesim::Line& line, const fs::path& folder) {
  const drivesim::UsbTopology topology = line.topology();
  const auto places = placesOf(topology);
  for (const drivesim::HubSpec& hub : topology.hubs()) {
    if (!hub.at) {
      std::printf("root %s %d\n", hub.name.c_str(), hub.ports);
    } else {
      const Place& place = places.at(hub.name);
      std::printf("hub %s %s %s %d\n", hub.name.c_str(), place.root.c_str(), place.path.c_str(), hub.ports);
    }
  }
  for (const UsbDriveOnPort& slot : drivesim::usbDrivesOf(line)) {
    const Place place = placeOf(places, slot.at);
    std::printf("drive %s %s %s %s %s\n", slotName(slot.at).c_str(), place.root.c_str(), place.path.c_str(),
                (folder / (slotName(slot.at) + ".sock")).c_str(), slot.drive->config().serial.c_str());
  }
  return 0;
}

// Runs the drive's commands one at a time off the connection's thread, so that
// a command the drive never answers leaves the connection free to hear the
// host cancel and reset.
class CommandRunner {
 public:
  CommandRunner(Drive& drive, int wakeFd) : drive_(drive), wakeFd_(wakeFd), thread_([this](std::stop_token quit) {
    loop(std::move(quit));
  }) {}
  ~CommandRunner() {
    thread_.request_stop();
    cancel();
    cv_.notify_all();
  }

  bool busy() {
    std::lock_guard lock(mutex_);
    return job_.has_value() || running_;
  }
  void start(BulkCommand command) {
    std::lock_guard lock(mutex_);
    stop_ = std::stop_source();
    job_ = std::move(command);
    cv_.notify_all();
  }
  void cancel() {
    std::lock_guard lock(mutex_);
    stop_.request_stop();
  }
  std::optional<std::pair<BulkCommand, ScsiOutcome>> takeResult() {
    std::lock_guard lock(mutex_);
    return std::exchange(result_, std::nullopt);
  }

 private:
  void loop(std::stop_token quit) {
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, quit, [this] { return job_.has_value(); });
      if (quit.stop_requested()) return;
      BulkCommand command = std::move(*job_);
      job_.reset();
      running_ = true;
      const std::stop_token stop = stop_.get_token();
      lock.unlock();
      const ScsiOutcome outcome = command.run(drive_, stop);
      lock.lock();
      running_ = false;
      result_.emplace(std::move(command), outcome);
      const std::uint64_t one = 1;
      if (::write(wakeFd_, &one, sizeof one) < 0) std::perror("drivesim_usb: wake");
    }
  }

  Drive& drive_;
  int wakeFd_;
  std::mutex mutex_;
  std::condition_variable_any cv_;
  std::optional<BulkCommand> job_;
  bool running_ = false;
  std::stop_source stop_;
  std::optional<std::pair<BulkCommand, ScsiOutcome>> result_;
  std::jthread thread_;
};

// One connection of a virtual machine's usb-redir device: the usbredir
// parser on the socket, the drive's mass-storage function behind it.
class Connection {
 public:
  Connection(int fd, const UsbDriveOnPort& slot, int quitFd)
      : fd_(fd), slot_(slot), quitFd_(quitFd), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        runner_(*slot.drive, wakeFd_) {
    storage_.emplace(*slot.drive, currentIdentity(), slot.languages);
    parser_ = usbredirparser_create();
    parser_->priv = this;
    parser_->log_func = [](void*, int level, const char* message) {
      if (level <= usbredirparser_warning) std::fprintf(stderr, "drivesim_usb: usbredir: %s\n", message);
    };
    parser_->read_func = [](void* priv, std::uint8_t* data, int count) { return self(priv)->readSome(data, count); };
    parser_->write_func = [](void* priv, std::uint8_t* data, int count) {
      return self(priv)->writeSome(data, count);
    };
    parser_->hello_func = [](void* priv, usb_redir_hello_header*) { self(priv)->plugIn(); };
    parser_->reset_func = [](void* priv) { self(priv)->busReset(); };
    parser_->set_configuration_func = [](void* priv, std::uint64_t id, usb_redir_set_configuration_header* h) {
      self(priv)->setConfiguration(id, h->configuration);
    };
    parser_->get_configuration_func = [](void* priv, std::uint64_t id) { self(priv)->getConfiguration(id); };
    parser_->set_alt_setting_func = [](void* priv, std::uint64_t id, usb_redir_set_alt_setting_header* h) {
      self(priv)->altSetting(id, h->interface, h->alt);
    };
    parser_->get_alt_setting_func = [](void* priv, std::uint64_t id, usb_redir_get_alt_setting_header* h) {
      self(priv)->altSetting(id, h->interface, 0);
    };
    parser_->cancel_data_packet_func = [](void* priv, std::uint64_t id) { self(priv)->cancel(id); };
    parser_->control_packet_func = [](void* priv, std::uint64_t id, usb_redir_control_packet_header* h,
                                      std::uint8_t* data, int length) {
      self(priv)->controlPacket(id, *h, data, length);
    };
    parser_->bulk_packet_func = [](void* priv, std::uint64_t id, usb_redir_bulk_packet_header* h, std::uint8_t* data,
                                   int length) { self(priv)->bulkPacket(id, *h, data, length); };
    parser_->filter_filter_func = [](void*, usbredirfilter_rule* rules, int) { std::free(rules); };
    parser_->device_disconnect_ack_func = [](void*) {};
    std::uint32_t caps[USB_REDIR_CAPS_SIZE] = {};
    for (const int cap : {usb_redir_cap_connect_device_version, usb_redir_cap_ep_info_max_packet_size,
                          usb_redir_cap_64bits_ids, usb_redir_cap_32bits_bulk_length,
                          usb_redir_cap_device_disconnect_ack}) {
      usbredirparser_caps_set_cap(caps, cap);
    }
    char version[] = "drivesim_usb";
    usbredirparser_init(parser_, version, caps, USB_REDIR_CAPS_SIZE, usbredirparser_fl_usb_host);
  }
  ~Connection() {
    usbredirparser_destroy(parser_);
    ::close(wakeFd_);
    ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Until the peer closes or the program is asked to end.
  void serve() {
    while (!closed_) {
      pollfd fds[3] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {quitFd_, POLLIN, 0}};
      if (usbredirparser_has_data_to_write(parser_) > 0) fds[0].events |= POLLOUT;
      if (::poll(fds, 3, kPollMs) < 0 && errno != EINTR) return;
      if (fds[2].revents != 0) return;
      if (fds[1].revents != 0) {
        std::uint64_t count = 0;
        if (::read(wakeFd_, &count, sizeof count) < 0 && errno != EAGAIN) return;
      }
      if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (usbredirparser_do_read(parser_) == usbredirparser_read_io_error) closed_ = true;
      }
      finishCommand();
      // A reset forgot the command: the drive is told to give up on it.
      if (runner_.busy() && !storage_->commandInFlight()) runner_.cancel();
      if (!runner_.busy()) {
        if (std::optional<BulkCommand> command = storage_->takeCommand()) runner_.start(std::move(*command));
      }
      answerPendingIn();
      if (usbredirparser_has_data_to_write(parser_) > 0 && usbredirparser_do_write(parser_) != 0) closed_ = true;
    }
  }

 private:
  static Connection* self(void* priv) { return static_cast<Connection*>(priv); }

  // A downloaded firmware running behind the own USB interface reports itself.
  drivesim::UsbIdentity currentIdentity() const {
    return slot_.drive->firmwareUsbIdentity().value_or(slot_.identity);
  }

  int readSome(std::uint8_t* data, int count) {
    const ssize_t got = ::recv(fd_, data, static_cast<std::size_t>(count), MSG_DONTWAIT);
    if (got > 0) return static_cast<int>(got);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    closed_ = true;
    return -1;
  }

  int writeSome(std::uint8_t* data, int count) {
    const ssize_t put = ::send(fd_, data, static_cast<std::size_t>(count), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put >= 0) return static_cast<int>(put);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    closed_ = true;
    return -1;
  }

  // The device's interface and endpoints, then the device itself.
  void plugIn() {
    if (!storage_->attach()) return;
    usb_redir_interface_info_header interfaces{};
    interfaces.interface_count = 1;
    interfaces.interface_class[0] = 8;
    interfaces.interface_subclass[0] = 6;
    interfaces.interface_protocol[0] = 0x50;
    usbredirparser_send_interface_info(parser_, &interfaces);
    usb_redir_ep_info_header endpoints{};
    std::memset(endpoints.type, usb_redir_type_invalid, sizeof endpoints.type);
    // Indexed by endpoint number, IN endpoints from 16.
    endpoints.type[0] = endpoints.type[16] = usb_redir_type_control;
    endpoints.max_packet_size[0] = endpoints.max_packet_size[16] = UsbMassStorage::kMaxPacket;
    for (const std::uint8_t endpoint : {UsbMassStorage::kBulkIn, UsbMassStorage::kBulkOut}) {
      const int index = ((endpoint & 0x80) >> 3) | (endpoint & 0x0f);
      endpoints.type[index] = usb_redir_type_bulk;
      endpoints.max_packet_size[index] = UsbMassStorage::kMaxPacket;
    }
    usbredirparser_send_ep_info(parser_, &endpoints);
    usb_redir_device_connect_header device{};
    device.speed = usb_redir_speed_full;
    device.vendor_id = storage_->identity().vendorId;
    device.product_id = storage_->identity().productId;
    device.device_version_bcd = 0x0100;
    usbredirparser_send_device_connect(parser_, &device);
    connected_ = true;
  }

  void pullOut() {
    if (!connected_) return;
    connected_ = false;
    for (const PendingIn& pending : pendingIn_) replyBulk(pending.id, pending.header, usb_redir_cancelled, {});
    pendingIn_.clear();
    storage_->reset();
    usbredirparser_send_device_disconnect(parser_);
  }

  void busReset() {
    storage_->reset();
    runner_.cancel();
  }

  void setConfiguration(std::uint64_t id, std::uint8_t configuration) {
    const drivesim::SetupPacket setup{0x00, 0x09, configuration, 0, 0};
    const EndpointReply reply = storage_->control(setup, {});
    usb_redir_configuration_status_header status{};
    status.status = reply.status == EndpointReply::Status::Done ? usb_redir_success : usb_redir_stall;
    status.configuration = configuration;
    usbredirparser_send_configuration_status(parser_, id, &status);
  }

  void getConfiguration(std::uint64_t id) {
    const EndpointReply reply = storage_->control({0x80, 0x08, 0, 0, 1}, {});
    usb_redir_configuration_status_header status{};
    status.status = usb_redir_success;
    status.configuration = reply.data.empty() ? 0 : reply.data[0];
    usbredirparser_send_configuration_status(parser_, id, &status);
  }

  void altSetting(std::uint64_t id, std::uint8_t interface, std::uint8_t alt) {
    usb_redir_alt_setting_status_header status{};
    status.status = interface == 0 && alt == 0 ? usb_redir_success : usb_redir_inval;
    status.interface = interface;
    status.alt = alt;
    usbredirparser_send_alt_setting_status(parser_, id, &status);
  }

  void controlPacket(std::uint64_t id, usb_redir_control_packet_header header, std::uint8_t* data, int length) {
    const drivesim::SetupPacket setup{header.requesttype, header.request, header.value, header.index, header.length};
    const std::vector<std::uint8_t> out(data, data + (data ? length : 0));
    usbredirparser_free_packet_data(parser_, data);
    EndpointReply reply = storage_->control(setup, out);
    header.status = statusOf(reply.status);
    header.length = static_cast<std::uint16_t>(setup.in() ? reply.data.size() : out.size());
    usbredirparser_send_control_packet(parser_, id, &header, setup.in() ? reply.data.data() : nullptr,
                                       setup.in() ? static_cast<int>(reply.data.size()) : 0);
  }

  void bulkPacket(std::uint64_t id, usb_redir_bulk_packet_header header, std::uint8_t* data, int length) {
    if (header.endpoint == UsbMassStorage::kBulkOut) {
      const std::vector<std::uint8_t> out(data, data + (data ? length : 0));
      usbredirparser_free_packet_data(parser_, data);
      const EndpointReply reply = storage_->bulkOut(out);
      replyBulk(id, header, statusOf(reply.status), {});
      return;
    }
    usbredirparser_free_packet_data(parser_, data);
    if (header.endpoint != UsbMassStorage::kBulkIn) {
      replyBulk(id, header, usb_redir_inval, {});
      return;
    }
    const std::size_t wanted = header.length | std::size_t{header.length_high} << 16;
    pendingIn_.push_back({id, header, wanted});
  }

  void cancel(std::uint64_t id) {
    for (auto it = pendingIn_.begin(); it != pendingIn_.end(); ++it) {
      if (it->id != id) continue;
      replyBulk(it->id, it->header, usb_redir_cancelled, {});
      pendingIn_.erase(it);
      return;
    }
  }

  // IN requests are answered in order, each once the device has something for it.
  void answerPendingIn() {
    while (!pendingIn_.empty()) {
      const PendingIn pending = pendingIn_.front();
      const EndpointReply reply = storage_->bulkIn(pending.length);
      if (reply.status == EndpointReply::Status::Pending) return;
      pendingIn_.pop_front();
      replyBulk(pending.id, pending.header, statusOf(reply.status), reply.data);
    }
  }

  void finishCommand() {
    std::optional<std::pair<BulkCommand, ScsiOutcome>> result = runner_.takeResult();
    if (!result) return;
    storage_->complete(std::move(result->first), result->second);
    Drive& drive = *slot_.drive;
    // An unplug in the middle, a drive that came back as another device, or
    // a fresh plug of the same: the host sees it go, and come back if it does.
    const bool gone = !drive.plugged() || result->second.osError == ENODEV;
    if (!gone && currentIdentity() == storage_->identity()) return;
    pullOut();
    if (drive.plugged()) {
      storage_.emplace(drive, currentIdentity(), slot_.languages);
      plugIn();
    }
  }

  void replyBulk(std::uint64_t id, usb_redir_bulk_packet_header header, std::uint8_t status,
                 const std::vector<std::uint8_t>& data) {
    const std::size_t length = header.endpoint == UsbMassStorage::kBulkIn ? data.size()
                                                                           : (header.length | header.length_high << 16);
    header.status = status;
    header.length = static_cast<std::uint16_t>(length);
    header.length_high = static_cast<std::uint16_t>(length >> 16);
    usbredirparser_send_bulk_packet(parser_, id, &header, data.empty() ? nullptr : const_cast<std::uint8_t*>(data.data()),
                                    static_cast<int>(data.size()));
  }

  static std::uint8_t statusOf(EndpointReply::Status status) {
    switch (status) {
      case EndpointReply::Status::Done: return usb_redir_success;
      case EndpointReply::Status::Stall: return usb_redir_stall;
      default: return usb_redir_ioerror;
    }
  }

  struct PendingIn {
    std::uint64_t id;
    usb_redir_bulk_packet_header header;
    std::size_t length;
  };

  int fd_;
  const UsbDriveOnPort& slot_;
  int quitFd_;
  int wakeFd_;
  std::optional<UsbMassStorage> storage_;  // made anew when the drive comes back as another device
  CommandRunner runner_;
  usbredirparser* parser_ = nullptr;
  std::deque<PendingIn> pendingIn_;
  bool connected_ = false;
  bool closed_ = false;
};

int listenOn(const fs::path& socketPath) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = socketPath.string();
  if (name.size() >= sizeof address.sun_path) {
    ::close(fd);
    errno = ENAMETOOLONG;
    return -1;
  }
  std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
  ::unlink(name.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One drive's socket: a connection at a time, until the program ends.
void serveSlot(const UsbDriveOnPort& slot, int listenFd, int quitFd) {
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {quitFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Plugging the cable in powers the drive up; pulling it out powers it off.
    if (!slot.drive->plugged()) slot.drive->plug();
    {
      Connection connection(fd, slot, quitFd);
      connection.serve();
    }
    slot.drive->unplug();
  }
}

std::string trimmed(const std::vector<std::uint8_t>& bytes, std::size_t at, std::size_t length) {
  std::string text(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                   bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// ATA strings hold two characters a word, the first in the high byte.
std::string ataText(const std::vector<std::uint8_t>& identify, std::size_t word, std::size_t words) {
  std::vector<std::uint8_t> swapped(words * 2);
  for (std::size_t i = 0; i < words; ++i) {
    swapped[2 * i] = identify[2 * (word + i) + 1];
    swapped[2 * i + 1] = identify[2 * (word + i)];
  }
  return trimmed(swapped, 0, swapped.size());
}

std::optional<std::vector<std::uint8_t>> dataIn(Drive& drive, std::vector<std::uint8_t> cdb, std::size_t length) {
  const Drive::OpenResult opened = drive.hostOpen();
  if (!opened.opened) return std::nullopt;
  BulkCommand command{std::move(cdb), platform::storage::Direction::In, std::vector<std::uint8_t>(length), opened.generation, 0};
  const ScsiOutcome outcome = command.run(drive, {});
  if (!outcome.transportOk || outcome.scsiStatus != 0) return std::nullopt;
  return command.data;
}

const char* runStateName(drivesim::RunState state) {
  switch (state) {
    case drivesim::RunState::Firmware: return "firmware";
    case drivesim::RunState::Loader: return "loader";
    default: return "ram-code";
  }
}

// What the drive holds, as key = value lines: read as it powers up next,
// when it runs what was downloaded into it.
void writeState(const UsbDriveOnPort& slot, const fs::path& file) {
  Drive& drive = *slot.drive;
  drive.unplug();
  drive.plug();
  std::ofstream out(file, std::ios::trunc);
  out << "serial = " << drive.config().serial << "\n";
  out << "runstate = " << runStateName(drive.runState()) << "\n";
  // What the power-up made of a download, when there was one.
  for (const drivesim::WireEntry& entry : drive.wire().entries(drivesim::Layer::Controller)) {
    if (entry.note.starts_with("power-up ")) out << "boot = " << entry.note.substr(9) << "\n";
  }
  const drivesim::UsbIdentity usb = drive.firmwareUsbIdentity().value_or(slot.identity);
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", usb.vendorId, usb.productId);
  out << "usb = " << ids << "\nusbserial = " << usb.serial << "\n";
  if (const auto serial = drive.firmwareSerial()) out << "firmwareserial = " << *serial << "\n";
  if (const auto inquiry = dataIn(drive, {0x12, 0, 0, 0, 36, 0}, 36)) {
    out << "inquiry = " << trimmed(*inquiry, 8, 8) << " | " << trimmed(*inquiry, 16, 16) << " | "
        << trimmed(*inquiry, 32, 4) << "\n";
  }
  if (drive.config().frontEnd == drivesim::FrontEnd::Bridge) {
    // IDENTIFY DEVICE through ATA PASS-THROUGH (16), PIO data in.
    if (const auto identify = dataIn(drive, {0x85, 0x08, 0x0e, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xa0, 0xec, 0}, 512)) {
      out << "ataserial = " << ataText(*identify, 10, 10) << "\nfirmware = " << ataText(*identify, 23, 4)
          << "\nmodel = " << ataText(*identify, 27, 20) << "\n";
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool layout = argc == 4 && std::string(argv[1]) == "--layout";
  if (argc != 3 && !layout) {
    std::fprintf(stderr, "usage: drivesim_usb [--layout] SCENARIO FOLDER\n");
    return 2;
  }
  const fs::path scenario = argv[layout ? 2 : 1];
  const fs::path folder = argv[layout ? 3 : 2];
  const drivesim::ScenarioLoad load = drivesim::loadScenario(scenario);
  if (!load.line) {
    std::fprintf(stderr, "drivesim_usb: %s\n", load.error.c_str());
    return 1;
  }
  if (layout) return printLayout(*load.line, folder);

  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGINT);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const int quitFd = ::eventfd(0, EFD_CLOEXEC);
  const std::vector<UsbDriveOnPort> slots = drivesim::usbDrivesOf(*load.line);
  std::vector<int> listeners;
  for (const UsbDriveOnPort& slot : slots) {
    const fs::path socket = folder / (slotName(slot.at) + ".sock");
    const int fd = listenOn(socket);
    if (fd < 0) {
      std::fprintf(stderr, "drivesim_usb: %s: %s\n", socket.c_str(), std::strerror(errno));
      return 1;
    }
    listeners.push_back(fd);
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < slots.size(); ++i) {
    threads.emplace_back([&slots, &listeners, quitFd, i] { serveSlot(slots[i], listeners[i], quitFd); });
  }
  std::printf("drivesim_usb: %zu drives served in %s\n", slots.size(), folder.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&ending, &signal);
  const std::uint64_t one = 1;
  if (::write(quitFd, &one, sizeof one) < 0) std::perror("drivesim_usb: quit");
  for (std::thread& thread : threads) thread.join();
  for (const UsbDriveOnPort& slot : slots) writeState(slot, folder / (slotName(slot.at) + ".state"));
  for (const int fd : listeners) ::close(fd);
  return 0;
}
