"""The boardsim module against the command line on the same work: the same
image, faults and files through both must give the same console, EEPROM,
stop and events. The command line is the reference here; the module is the
code under test."""

import json
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

import boardsim

BOARDSIM = os.environ["BOARDSIM"]
PAYLOAD = b"Hello from the I2C0 bus 0-9!!\x00"
SUMMARY = re.compile(
    r"boardsim: (?P<what>.*?); virtual time (?P<time>[0-9.]+) s; (?P<instructions>\d+) instructions; "
    r"(?P<diagnostics>\d+) diagnostics"
)


@pytest.fixture
def image(request):
    return request.config.getoption("--boardsim-image")


def cli(*args):
    """boardsim's stdout (raw console), stderr and status."""
    run = subprocess.run([BOARDSIM, "--console", "raw", *args], capture_output=True, check=False)
    return run.stdout, os.fsdecode(run.stderr), run.returncode


def summary(err):
    matches = [m for m in map(SUMMARY.match, err.splitlines()) if m]
    assert matches, err
    return matches[-1]


def same_stop(result, err):
    """The module's result says what the command line's summary says."""
    s = summary(err)
    assert s["what"].startswith(result.reason), (s["what"], result.reason)
    if result.reason != "power cut":  # its summary names the instant, not the place
        assert f"{result.symbol} (0x{result.pc:08X})" in s["what"]
    assert abs(result.virtual_time - float(s["time"])) < 1e-9
    assert result.instructions == int(s["instructions"])
    assert result.diagnostics == int(s["diagnostics"])


def test_the_demo_gives_the_command_lines_console_eeprom_and_stop(image, tmp_path):
    out, err, status = cli("--eeprom", str(tmp_path / "cli.bin"), image)
    assert status == 0, err
    board = boardsim.Board(image, eeprom=str(tmp_path / "module.bin"))
    result = board.run()
    assert result.reason == "idle" and result.exit_status == status
    same_stop(result, err)
    assert board.console == out
    assert board.eeprom(0) == (tmp_path / "cli.bin").read_bytes()
    assert board.eeprom(0)[:30] == PAYLOAD
    board.close()  # saves the file, as the command line does at its end
    assert (tmp_path / "module.bin").read_bytes() == (tmp_path / "cli.bin").read_bytes()


@pytest.mark.parametrize(
    "faults",
    [["nack-byte:44"], ["absent"], ["power-cut-at:0.2"], ["write-cycle:7", "nack-read-control:2"]],
    ids=lambda f: "+".join(f),
)
def test_a_fault_case_gives_the_command_lines_console(image, faults):
    out, err, status = cli(*[a for f in faults for a in ("--fault", f)], image)
    board = boardsim.Board(image, faults=faults)
    result = board.run()
    same_stop(result, err)
    assert result.exit_status == status
    assert board.console == out


def test_run_until_console_stops_early_and_the_run_goes_on_from_there(image):
    whole = boardsim.Board(image)
    end = whole.run()

    board = boardsim.Board(image)
    assert board.run_until_console(b"Write finished!")
    assert board.console.endswith(b"Write finished!")
    assert board.console == whole.console[: len(board.console)]
    assert board.now < end.virtual_time

    # The command line's --expect stops at the same place.
    out, err, status = cli("--expect", "Write finished!", image)
    assert status == 0, err
    assert out == board.console
    assert abs(board.now - float(summary(err)["time"])) < 1e-9

    rest = board.run()
    assert (rest.reason, rest.pc, rest.instructions) == (end.reason, end.pc, end.instructions)
    assert board.console == whole.console
    assert not board.run_until_console("never on this console")  # str is taken too


# Each time the driver is about to send a byte, the controller's status is
# the one its state table gives for what came before: START sent, then the
# address, then the word address bytes ACKed.
@pytest.mark.parametrize("arrival, status", [(1, 0x08), (2, 0x18), (3, 0x28), (4, 0x28)])
def test_a_peek_in_the_middle_of_a_transfer(image, arrival, status):
    board = boardsim.Board(image)
    for _ in range(arrival):
        stop = board.run_to("I2C0TX_Byte")
        assert stop.reason == "reached" and stop.symbol == "I2C0TX_Byte"
    assert board.peek("I2C0STAT") == status
    # The last I2C0STAT the firmware read before that moment, in the
    # command line's register trace, is the same.
    _, err, _ = cli("--trace", "mmio", image)
    reads = re.findall(r"^mmio ([0-9.]+) R I2C0STAT 8 0x([0-9A-F]+)$", err, re.M)
    before = [int(v, 16) for t, v in reads if float(t) <= board.now]
    assert before[-1] == status
    # Peeks change nothing the firmware sees: not even PLL0STAT's, whose
    # read breaks a feed sequence, or a register the part does not let a
    # program read.
    # Every name is there, also a register sharing its address with another
    # in the bank not selected (U0DLL, U0DLM: the divisor latch is closed).
    for name in ("I2C0STAT", "I2C0CONSET", "I2C0DAT", "PLL0STAT", "U0LSR", "U0IIR", "PLL0FEED", "U0DLL", "U0DLM"):
        board.peek(name)
    result = board.run()
    same_stop(result, cli(image)[1])


def test_two_boards_in_two_threads(image):
    alone = boardsim.Board(image, faults=["nack-byte:44"]).run()
    results = {}

    def work(name, faults):
        board = boardsim.Board(image, faults=faults)
        results[name] = (board.run(), board.console)

    threads = [threading.Thread(target=work, args=(n, ["nack-byte:44"])) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for result, console in results.values():
        assert (result.reason, result.instructions, result.virtual_time) == (
            alone.reason,
            alone.instructions,
            alone.virtual_time,
        )
        assert console == cli("--fault", "nack-byte:44", image)[0]


def test_the_gil_is_released_while_a_board_runs(image):
    # With no preemption, the GIL changes hands only where a thread lets it
    # go: this thread gets it back from the worker's start only if the run
    # released it, and then holds it, so the worker cannot have finished.
    # Every pass run (recording events turns the fast-forward off), so that
    # the run lasts long after the worker starts, even on a busy machine.
    board = boardsim.Board(image, record_events=True)
    finished = []
    old = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        worker = threading.Thread(target=lambda: finished.append(board.run()))
        worker.start()
        ran_alongside = not finished
        worker.join()
    finally:
        sys.setswitchinterval(old)
    assert ran_alongside
    assert finished[0].reason == "idle"


# Bad arguments say what the command line says, word for word.
@pytest.mark.parametrize(
    "kwargs, args",
    [
        ({"faults": ["gremlins"]}, ["--fault", "gremlins"]),
        ({"faults": ["nack-byte:3", "nack-byte:4"]}, ["--fault", "nack-byte:3", "--fault", "nack-byte:4"]),
        ({"faults": ["power-cut-at:1.2.3"]}, ["--fault", "power-cut-at:1.2.3"]),
        ({"eeprom": "/"}, ["--eeprom", "/"]),
        ({"image": "/nonexistent.elf"}, ["/nonexistent.elf"]),
        ({"image": "/dev/zero"}, ["/dev/zero"]),
        ({"eeprom": ""}, ["--eeprom", ""]),
        ({"board": ""}, ["--board", ""]),
        ({"board": "/dev/null"}, ["--board", "/dev/null"]),
        ({"board": "{tmp}/huge.toml"}, ["--board", "{tmp}/huge.toml"]),
    ],
    ids=[
        "unknown_fault",
        "fault_twice",
        "bad_duration",
        "eeprom_is_a_directory",
        "missing_image",
        "device_image",
        "empty_eeprom_name",
        "empty_board_name",
        "device_board_file",
        "huge_board_file",
    ],
)
def test_bad_arguments_raise_value_error_in_the_command_lines_words(image, kwargs, args, tmp_path):
    # A board file of comments only, one byte over the bound.
    (tmp_path / "huge.toml").write_text("#" * (1 << 20) + "\n")
    kwargs = {k: v.replace("{tmp}", str(tmp_path)) if isinstance(v, str) else v for k, v in kwargs.items()}
    args = [a.replace("{tmp}", str(tmp_path)) for a in args]
    options = {"image": image, **kwargs}
    with pytest.raises(ValueError) as refused:
        boardsim.Board(options.pop("image"), **options)
    _, err, status = cli(*args, *([] if "image" in kwargs else [image]))
    assert status == 2
    assert err == f"boardsim: {refused.value}\n"


# A negative number cannot be written as --time-limit takes it (digits): it
# is refused as out of range, in the words the command line uses for 0.
@pytest.mark.parametrize("seconds, text", [(0.0, "0"), (10000000.0, "10000000"), (-1.0, None), (float("nan"), None)])
def test_a_bad_time_limit_is_refused_in_the_command_lines_words(image, seconds, text):
    board = boardsim.Board(image)
    with pytest.raises(ValueError) as refused:
        board.run(time_limit=seconds)
    if text is None:
        _, err, _ = cli("--time-limit", "0", image)
        assert str(refused.value) == err.removeprefix("boardsim: ").strip().replace("0 s is", f"{seconds:g} s is")
    else:
        _, err, _ = cli("--time-limit", text, image)
        assert err == f"boardsim: {refused.value}\n"


def test_peeks_and_symbols_that_are_not_there(image):
    board = boardsim.Board(image)
    with pytest.raises(ValueError, match="no register named 'U0NOPE'"):
        board.peek("U0NOPE")
    with pytest.raises(ValueError, match="no symbol 'nowhere'"):
        board.run_to("nowhere")
    with pytest.raises(ValueError, match="no EEPROM 1"):
        board.eeprom(1)
    assert board.read_memory(board.symbol("main"), 4) == board.read_memory(board.symbol("main"), 8)[:4]
    # The edges of flash and RAM; a length no memory has is refused before
    # anything is allocated for it.
    for start, size in ((0, 512 * 1024), (0x40000000, 32 * 1024)):
        assert len(board.read_memory(start + size - 4, 4)) == 4
        with pytest.raises(IndexError, match="not flash or RAM"):
            board.read_memory(start + size - 4, 5)
    with pytest.raises(IndexError, match="not flash or RAM"):
        board.read_memory(0, 1 << 62)
    # A name the C++ compiler gave a function of an anonymous namespace is
    # found whole, and no symbol has an empty name.
    stop = board.run_to("(anonymous namespace)::statusIs")
    assert (stop.reason, stop.symbol) == ("reached", "(anonymous namespace)::statusIs")
    with pytest.raises(ValueError, match="no symbol ''"):
        board.symbol("")
    board.close()
    with pytest.raises(RuntimeError, match="finished"):
        board.run()


def test_events_are_what_the_events_file_holds(image, tmp_path):
    _, err, status = cli("--events", str(tmp_path / "events.jsonl"), "--fault", "nack-byte:3", image)
    assert status == 0, err
    with boardsim.Board(image, faults=["nack-byte:3"], record_events=True) as board:
        board.run()
        events = board.events()
    with open(tmp_path / "events.jsonl", encoding="utf-8") as f:
        assert events == [json.loads(line) for line in f]
    assert {e["event"] for e in events} >= {"register-read", "i2c-start", "i2c-write", "uart-frame", "pin"}
    with pytest.raises(RuntimeError, match="record_events=True"):
        boardsim.Board(image).events()


def tiny_image(path, words):
    """An ELF image of these ARM words at address 0 (the checksum at 0x14 made
    valid), with nothing else in it."""
    words = list(words) + [0] * max(0, 8 - len(words))
    words[5] = (-sum(w for i, w in enumerate(words[:8]) if i != 5)) & 0xFFFFFFFF
    code = struct.pack(f"<{len(words)}I", *words)
    header = struct.pack(
        "<4sBBBB8xHHIIIIIHHHHHH", b"\x7fELF", 1, 1, 1, 0, 2, 40, 1, 0, 52, 0, 0x05000000, 52, 32, 1, 40, 0, 0
    )
    segment = struct.pack("<8I", 1, 84, 0, 0, len(code), len(code), 5, 4)
    path.write_bytes(header + segment + code)
    return str(path)


# Ctrl-C during a long run: the run ends at once with KeyboardInterrupt (not
# at the time limit), and the board goes on from there afterwards. The image
# reads PLL0STAT for ever, a read with a side effect (it breaks a feed
# sequence), so no pass counts as the one before and the run would take hours
# to reach its limit.
INTERRUPTED = """
import sys, boardsim
board = boardsim.Board(sys.argv[1])
print("running", flush=True)
try:
    board.run(time_limit=1000000.0)
except KeyboardInterrupt:
    stopped = board.now
    result = board.run(time_limit=stopped + 0.001)
    print(stopped < 1000000.0, result.reason, round(result.virtual_time - stopped, 6), flush=True)
"""


def test_ctrl_c_ends_a_run_with_keyboard_interrupt(tmp_path):
    # ldr r0, [pc, #4]; ldr r1, [r0]; b .-4; .word PLL0STAT
    image = tiny_image(tmp_path / "reads.elf", [0xE59F0004, 0xE5901000, 0xEAFFFFFD, 0xE01FC088])
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED, image], stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline() == "running\n"
        time.sleep(0.5)  # into the run
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0
    assert out == "True time limit 0.001\n"


def test_a_save_that_fails_is_an_error_not_a_status(image, tmp_path, monkeypatch):
    # The folder the EEPROM file is saved in goes away during the run.
    for closing in ("close", "garbage"):
        folder = tmp_path / closing
        folder.mkdir()
        board = boardsim.Board(image, eeprom=folder / "rom.bin")
        board.run()
        shutil.rmtree(folder)
        expected = f"{folder / 'rom.bin'}: cannot create a temporary file: No such file or directory"
        if closing == "close":
            with pytest.raises(OSError) as failed:
                board.close()
            assert str(failed.value) == expected
        else:  # never closed: said as Python says an error in __del__
            reported = []
            monkeypatch.setattr(sys, "unraisablehook", reported.append)
            del board
            assert [str(r.exc_value) for r in reported] == [expected]


def test_file_names_as_path_objects_and_bytes(image, tmp_path):
    with boardsim.Board(pathlib.Path(image), eeprom=tmp_path / "rom.bin") as board:
        board.run()
    assert (tmp_path / "rom.bin").read_bytes()[:30] == PAYLOAD
    # A name that is not UTF-8: refused in the command line's words, as
    # os.fsdecode reads them.
    folder = os.fsencode(tmp_path) + b"/\xff"
    os.mkdir(folder)
    with pytest.raises(ValueError) as refused:
        boardsim.Board(image, eeprom=folder)
    _, err, _ = cli("--eeprom", os.fsdecode(folder), image)
    assert err == f"boardsim: {refused.value}\n"


# Options of the board fixture that are not where the plugin looks would
# leave a test on a board other than the one it asked for.
MARKERS = """
import pytest

@pytest.mark.boardsim(faults=["nack-byte:3"])
@pytest.mark.boardsim(eeprom="rom.bin")
def test_two_markers(board):
    board.run()
    assert b"Writing Error!" in board.console

@pytest.mark.boardsim(["nack-byte:3"])
def test_positional(board):
    board.run()

@pytest.mark.boardsim(fault=["nack-byte:3"])
def test_misspelt(board):
    board.run()
"""


def test_the_plugin_takes_every_marker_and_refuses_one_it_would_ignore(image, tmp_path):
    (tmp_path / "test_markers.py").write_text(MARKERS)
    run = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "boardsim.pytest_plugin"]
        + ["--boardsim-image", os.path.abspath(image), "-rA", "test_markers.py"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        check=False,
    )
    assert "PASSED test_markers.py::test_two_markers" in run.stdout, run.stdout
    assert (tmp_path / "rom.bin").exists()
    for test, words in (("test_positional", "takes options by name"), ("test_misspelt", "has no option fault")):
        assert f"ERROR test_markers.py::{test}" in run.stdout, run.stdout
        assert f"test_markers.py::{test}: @pytest.mark.boardsim {words}" in run.stdout, run.stdout
