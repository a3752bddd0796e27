"""The simulated LPC2148 board, for tests written in Python.

    import boardsim
    board = boardsim.Board("build/firmware/firmware.elf")
    assert board.run_until_console(b"Write finished!")
    result = board.run()                 # goes on from where it stopped
    assert result.reason == "idle"

Board(image, board=None, eeprom=None, faults=[], record_events=False) takes
what boardsim's options take (--board, --eeprom, --fault), and refuses what
they refuse, with ValueError in the same words. Files are named by str,
bytes or path objects (pytest's tmp_path / "rom.bin"). The EEPROM file is
saved by close() (or at the end of a with block, or when the board goes);
a save that fails raises OSError. Runs release the GIL: boards in threads
run side by side.
"""

import json
import os

from ._boardsim import Board as _Board
from ._boardsim import Result

__all__ = ["Board", "Result"]


def _file_name(name):
    # As the command line gets it: bytes, whatever the file system's encoding.
    if name is None:
        return None
    name = os.fsencode(name)
    if b"\0" in name:
        raise ValueError(f"{os.fsdecode(name)!r}: a file name cannot hold a NUL byte")
    return name


class Board(_Board):
    """A board with an image loaded, at power-up."""

    def __init__(self, image, board=None, eeprom=None, faults=(), record_events=False):
        if isinstance(faults, (str, bytes)):
            raise TypeError(f"faults is a list of --fault texts, such as [{faults!r}]")
        super().__init__(_file_name(image), _file_name(board), _file_name(eeprom), list(faults), record_events)

    def run_until_console(self, text, time_limit=10.0):
        """True once `text` (bytes, or str as UTF-8) has arrived on the console
        after the last text this found; the run stops there."""
        if isinstance(text, str):
            text = text.encode()  # what a terminal shows of it
        elif not isinstance(text, bytes):
            try:
                text = bytes(memoryview(text))
            except TypeError:
                raise TypeError(f"the console text must be bytes or str, not {type(text).__name__}") from None
        return super().run_until_console(text, time_limit)

    def events(self):
        """What --events writes, as dicts (with record_events=True)."""
        return [json.loads(line) for line in self._event_lines()]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
