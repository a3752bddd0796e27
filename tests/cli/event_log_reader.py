"""Reads a --events file with the json module and prints what the text
traces would have printed from the same events: the console bytes, the
register trace (folded as boardsim folds it), the bus trace, the
diagnostics, and the register accesses since the last power-up. A second reader of the file,
written apart from the C++ one that wrote it."""

import json
import sys


def seconds(ps):
    ns = ps // 1000
    return f"{ns // 1000000000}.{ns % 1000000000:09d}"


def main(path):
    out = []
    console = bytearray()
    reads = writes = 0
    last = None  # the register access printed last
    repeats, last_time = 0, 0
    bus = ""
    previous_time = 0

    def flush_reads():
        nonlocal repeats
        if repeats:
            out.append(f"mmio ... same read {repeats} more times, until {seconds(last_time)}")
        repeats = 0

    def bus_append(time, text):
        nonlocal bus
        if not bus:
            bus = seconds(time)
        bus += " " + text

    def bus_flush():
        nonlocal bus
        if bus:
            out.append("i2c " + bus)
        bus = ""

    with open(path, encoding="utf-8") as lines:
        for text in lines:
            e = json.loads(text)
            kind, time = e["event"], e["time_ps"]
            if kind != "pin":  # pins carry their own times, out of order across lines
                assert time >= previous_time, text
                previous_time = time
            if kind in ("register-read", "register-write"):
                is_read = kind == "register-read"
                count = 1 + e.get("repeat", 0)
                reads += count if is_read else 0
                writes += 0 if is_read else 1
                key = (e["address"], e["bits"], e["value"])
                if is_read and last is not None and last[0] and last[1] == key:
                    repeats += count
                    last_time = e.get("until_ps", time)
                    continue
                flush_reads()
                name = e["register"] if e["register"] is not None else f"0x{e['address']:08X}"
                digits = e["bits"] // 4
                by = " (by the debugger)" if e.get("by_debugger") else ""
                out.append(f"mmio {seconds(time)} {'R' if is_read else 'W'} {name} {e['bits']} "
                           f"0x{e['value']:0{digits}X}{by}")
                last = (is_read, key)
                repeats, last_time = e.get("repeat", 0), e.get("until_ps", time)
            elif kind == "i2c-start":
                bus_flush()
                bus_append(time, "START")
            elif kind == "i2c-restart":
                bus_append(time, "RESTART")
            elif kind == "i2c-address":
                rw = "R" if e["byte"] & 1 else "W"
                bus_append(time, f"{e['byte']:02X}({rw}) {'ACK' if e['ack'] else 'NACK'}")
            elif kind == "i2c-write":
                bus_append(time, f"{e['byte']:02X} {'ACK' if e['ack'] else 'NACK'}")
            elif kind == "i2c-read":
                bus_append(time, f"read {e['byte']:02X} {'ACK' if e['ack'] else 'NACK'}")
            elif kind == "i2c-stop":
                bus_append(time, "STOP")
                bus_flush()
            elif kind == "uart-frame":
                if e["received"]:
                    console.append(e["byte"])
            elif kind == "diagnostic":
                out.append(f"diag {seconds(time)} [{e['kind']}] {e['text']}")
            elif kind == "reset":
                flush_reads()
                out.append(f"mmio {seconds(time)} RESET (power-on: the time starts again from 0)")
                last = None
                if bus:
                    out.append("i2c " + bus + " (unfinished)")
                bus = ""
                out.append(f"i2c {seconds(time)} RESET (power-on: the time starts again from 0)")
                previous_time = 0  # time starts again from 0
                reads = writes = 0  # --stats counts from the last power-up
            elif kind == "pin":
                assert e["level"] in (0, 1) and e["line"], text
            else:
                raise AssertionError("an event of no known kind: " + text)
    flush_reads()
    if bus:
        out.append("i2c " + bus + " (unfinished)")
    out.append(f"console {console.hex()}")
    out.append(f"counts {reads} reads {writes} writes")
    print("\n".join(out))


if __name__ == "__main__":
    main(sys.argv[1])
