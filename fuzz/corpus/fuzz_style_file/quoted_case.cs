1[main]
width=+640
[STYLE]
portpanel10 = "Leftmostwords 5 T 6 W +7 H 8"
PortPanel11=Left 1 Top 2 Width 3
