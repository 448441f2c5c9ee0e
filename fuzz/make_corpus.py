#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<target>/ from the forms our tests use and from the
captured data packets in tests/fixtures/datapacket/. Run again after adding seeds here; files are named by content."""
import hashlib
import os
import pathlib
import struct

root = pathlib.Path(__file__).resolve().parent.parent
corpus = root / "fuzz" / "corpus"
fixtures = pathlib.Path(os.environ.get("VORNHOLD_FIXTURES", root / "tests" / "fixtures" / "datapacket"))


def H(text):
    return bytes.fromhex(text)


def put(target, data, name=None):
    d = corpus / target
    d.mkdir(parents=True, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    name = name or hashlib.sha1(data).hexdigest()[:16]
    (d / name).write_bytes(data)


# --- variant streams and field contents -------------------------------------------------------

def le32(n):
    return struct.pack("<I", n & 0xFFFFFFFF)


def ole_str(s):
    u = s.encode("utf-16-le")
    return le32(8) + le32(len(u) // 2) + u


variant_streams = [
    le32(0), le32(1), le32(2) + struct.pack("<h", -7), le32(3) + struct.pack("<i", 1837431),
    le32(4) + struct.pack("<f", 1.5), le32(5) + struct.pack("<d", 1.5),
    le32(6) + struct.pack("<q", 15000), le32(7) + struct.pack("<d", 45000.25),
    ole_str("ab"), ole_str("D\u00e9j\u00e0 vu"), le32(0x0B) + H("FFFF"), le32(0x10) + H("FE"),
    le32(0x11) + H("7F"), le32(0x12) + H("3412"), le32(0x13) + H("78563412"),
    le32(0x14) + struct.pack("<q", -5), le32(0x15) + struct.pack("<Q", 2**64 - 1),
    # a variant array of one string, as the provider names come
    le32(0x200C) + le32(1) + le32(0) + le32(0) + ole_str("DataSetProvider1"),
    # an OleStr array, each element with its own VarType
    le32(0x2008) + le32(1) + le32(1) + le32(2) + ole_str("a") + ole_str("bc"),
    # nested arrays of mixed values
    le32(0x200C) + le32(1) + le32(0) + le32(2) + le32(3) + le32(5) + ole_str("x")
    + le32(0x200C) + le32(1) + le32(0) + le32(1) + le32(0x11) + H("AA") + le32(0x11) + H("BB"),
]
byte_contents = [H("03 05 00 00 00 00 00 00 00 89 50 4E 47 0D"), H("03 00 00 00 00 00 00 00 00"),
                 H("03 01 00 00 00 01 00 00 00 AA")]
for s in variant_streams:
    put("ole_variant", s)
    put("ole_variant", b"\x02" + s)
for c in byte_contents:
    put("ole_variant", c)


# --- DBX messages and rows --------------------------------------------------------------------

def block(data, last=False):
    return b'{"data":[' + (b"-" if last else b"") + str(len(data)).encode() + b"," + data + b"]}"


def prepare(name):
    return ('{"method":"prepare","params":[-1,false,"DataSnap.ServerMethod","%s"]}' % name).encode()


def execute(handle, row=None):
    if row is None:
        return ('{"method":"execute","params":[{"handle":[%d]}]}' % handle).encode()
    return (b'{"method":"execute","params":[{"handle":[' + str(handle).encode() + b']},{"data":['
            + str(len(row)).encode() + b"," + row + b"]}]}")


rows = [H("23 61 62 63"), H("20"), H("C0"), H("80"), H("61 01"), H("21 01"), H("64 7F FF FF FF"),
        H("28 80 00 00 00 00 00 00 00"), H("60"), H("10 00 02 61 62"),
        H("08 00 00 00 03 01 02 03 61 03"), H("0C 00 00 00 02 00 00 00 00 00 00 00 02 01 02 62"),
        H("0C 00 00 00 02 FF FF FF FF FF FF FF FF 01 02 61 03"), H("23 61 62 63 C0 C0"),
        H("10 00 0E 03 05 00 00 00 00 00 00 00 89 50 4E 47 0D"),
        H("10 00 09 03 00 00 00 00 00 00 00 00")]
rows += [b"\x10" + struct.pack(">H", len(s) + 1) + b"\x02" + s for s in variant_streams[:8]]
cut_field = H("03 10 00 00 00 00 00 00 00") + bytes(range(16))
cut = [execute(2, H("10 00 0B") + cut_field[:11]), block(cut_field[11:20]),
       block(cut_field[20:], True)]

connect = b'{"method":"connect","params":[{"DriverName":"DataSnap","BufferKBSize":"32"}]}'
small_connect = b'{"method":"connect","params":[{"BufferKBSize":"1"}]}'
messages = [
    connect, prepare("TFake.Hello"), execute(1, rows[0]), execute(3),
    b'{"method":"reader_close","params":[1,0]}', b'{"method":"command_close","params":[1]}',
    b'{"method":"more_blob","params":[1,1,0,2,true,0]}', b'{"method":"disconnect","params":[0]}',
    b'{"method":"execute","params":[{"fields":[-1,false,"Dbx.MetaData","GetDatabase"]}]}',
    b'{"x":["data",{"data":5}],"s":"\\"data\\":[","data" : [2,ab]}',
    b'{"method":"txbegin","params":[]}', block(b"\x03", True), block(b"", False),
]
for m in messages:
    put("dbx_message", b"\x00" + m)
for r in rows:
    put("dbx_message", b"\x00" + execute(1, r))
put("dbx_message", b"\x00" + b"".join(cut))
put("dbx_message", b"\x03" + b"".join(cut))
put("dbx_message", b"\x07" + connect + prepare("A.B") + execute(1, rows[1]))

# Whole sessions for the connection: first byte 0x80 puts the handshake in front.
methods = ["Hello", "Nothing", "GetstreamByPackets", "DataInsert", "Download", "Nested",
           "Database", "Framework", "Plain", "Odd", "Nope"]
session_rows = {"Hello": [H("23 61 62 63"), H("C0")], "Nothing": [b""],
                "GetstreamByPackets": [H("08 00 00 00 03 01 02 03 61 03"),
                                       H("08 00 00 00 03 01 02 03 61 0A")],
                "DataInsert": [H("10 00 0E 03 05 00 00 00 00 00 00 00 89 50 4E 47 0D")] + rows[-8:],
                "Download": [H("23 61 62 63 C0 C0")]}
for i, name in enumerate(methods):
    body = connect + prepare("TFake." + name)
    for r in session_rows.get(name, [b""]):
        body += execute(1, r)
    if name == "Download":
        body += b'{"method":"more_blob","params":[1,1,0,2,true,0]}' * 3
    put("dbx_connection", b"\x80" + body)
put("dbx_connection", b"\x80" + small_connect + prepare("TFake.Download") + execute(1, H("20 C0 C0"))
    + b'{"method":"more_blob","params":[1,1,0,2,true,0]}' * 3
    + b'{"method":"command_close","params":[1]}')
put("dbx_connection", b"\x80" + connect + prepare("TFake.GetstreamByPackets")
    + prepare("TFake.DataInsert") + b"".join(cut) + prepare("DSAdmin.GetPlatformName")
    + execute(3) + b'{"method":"disconnect","params":[0]}')
put("dbx_connection", b"\x85" + connect + prepare("TFake.Hello") + execute(1, rows[0])
    + b'{"method":"execute","params":[{"fields":[-1,false,"Dbx.MetaData","GetDatabase"]}]}'
    + b'{"method":"reader_close","params":[1,0]}')
put("dbx_connection", b"\xC0" + connect + prepare("TFake.Hello"))
put("dbx_connection", b"\x00" + H("05 05 05 05 05") + connect)

# --- data packets -----------------------------------------------------------------------------

for f in sorted(fixtures.glob("*.cds")):
    put("data_packet", f.read_bytes(), f.stem)

# --- settings ---------------------------------------------------------------------------------

put("settings", (root / "packaging" / "vornhold.conf").read_bytes(), "sample")
for text in [
    "; comment\n[database]\nhost = db.local ; trailing comment\nport = 3307\nsocket =\n"
    "password = se;cret\n[server]\ntcp_port = 2211\nhttp_port = 18080\n[text]\n"
    "ansi_code_page = 1251\n",
    "[database]\nsocket = /run/mysqld/mysqld.sock\npassword = a#b c\n",
    "[text]\nansi_code_page = 932\n", "[server]\r\ntcp_port=211\r\n", "[ server ]\nhttp_port = 8080 # x\n",
]:
    put("settings", text)

# --- REST requests ----------------------------------------------------------------------------
# verb byte (0 GET, 1 POST, 2 PUT, 3 DELETE), target line, Pragma line, body.
import re

verbs = {"GET": 0, "POST": 1, "PUT": 2, "DELETE": 3}
base = "/datasnap/rest/TServerMethods1"
case = re.compile(r'\{"(GET|POST|PUT|DELETE)", "([^"]*)", (?:R"\((.*?)\)"|"((?:[^"\\]|\\.)*)")')
routing = (root / "tests" / "datasnap" / "rest_routing_test.cc").read_text()
requests = set()
for m in case.finditer(routing):
    body = m.group(3) if m.group(3) is not None else m.group(4).encode().decode("unicode_escape")
    target = m.group(2).replace("~", base, 1) if m.group(2).startswith("~") else m.group(2)
    requests.add((m.group(1), target, "", body))
stream = base + "/%22GetstreamByPackets%22/"
for body in ['{"_parameters":[[1,2,255,-1],3]}', '{"_parameters":[[-128,127,0],3]}',
             '{"_parameters":[[],1]}', '{"_parameters":[null,0]}', '{"_parameters":["AQI=",3]}']:
    requests.add(("POST", stream, "", body))
requests |= {
    ("GET", base + "/Mix/hi/21/", "", ""),
    ("GET", base + "/Numbers/1/2/3/4/5.5/true/x/", "", ""),
    ("POST", base + "/%22Numbers%22/", "", '{"_parameters":[1,-2,3,4,5e1,false,"x"]}'),
    ("GET", base + "/Hello/x/?sid=1234567890", "", ""),
    ("GET", base + "/Hello/x/", "dssession=1234567890,dssessionexpires=1200000", ""),
    ("GET", "/datasnap/rest/CloseSession/", "dssession=1234567890", ""),
    ("GET", "/datasnap/rest/DSAdmin/GetPlatformName/", "", ""),
    ("GET", "/datasnap/rest/DSAdmin/GetServerMethods/", "", ""),
    ("GET", "/datasnap/rest/DSAdmin/GetServerClasses/", "", ""),
    ("GET", "/datasnap/rest/DSAdmin/GetServerMethodParameters/", "", ""),
    ("GET", "/datasnap/rest/DSMetadata/GetDatabase/", "", ""),
    ("POST", base + "/%22Echo%22/", "", '{"_parameters":[{"a":[1,{"b":null}]}]}'),
    ("POST", base + "/%22Echo%22/", "", '[' * 70 + ']' * 70),
}
for verb, target, pragma, body in sorted(requests):
    put("rest", bytes([verbs[verb]]) + target.encode() + b"\n" + pragma.encode() + b"\n"
        + body.encode("utf-8", "surrogateescape"))
