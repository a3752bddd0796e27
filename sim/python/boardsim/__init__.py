"""The simulated LPC2148 board, for tests written in Python.

    import boardsim
    board = boardsim.Board("build/firmware/firmware.elf")
    assert board.run_until_console(b"Write finished!")
    result = board.run()                 # goes on from where it stopped
    assert result.reason == "idle"

Board(image, board=None, eeprom=None, faults=[], record_events=False) takes
what boardsim's options take (--board, --eeprom, --fault), and refuses what
they refuse, with ValueError in the same words. The EEPROM file is saved by
close() (or at the end of a with block, or when the board goes). Runs
release the GIL: boards in threads run side by side.
"""

import json

from ._boardsim import Board as _Board
from ._boardsim import Result

__all__ = ["Board", "Result"]


class Board(_Board):
    """A board with an image loaded, at power-up."""

    def events(self):
        """What --events writes, as dicts (with record_events=True)."""
        return [json.loads(line) for line in self._event_lines()]

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
        return False
