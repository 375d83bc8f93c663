# crlf.cmake - cmake -DIN=FILE -DOUT=FILE -P crlf.cmake: a copy of a text file whose lines end in
# CR LF, as Windows' own editors expect; for the guides in the Windows zip.
file(READ "${IN}" text)
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
