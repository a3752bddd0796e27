"""pytest plugin: a `board` fixture, the image booted on a fresh board.

    python3 -m pytest -p boardsim.pytest_plugin --boardsim-image build/firmware/firmware.elf

A test can ask for faults, an EEPROM file or a board file with a marker:

    @pytest.mark.boardsim(faults=["nack-byte:44"], eeprom="rom.bin")
    def test_something(board): ...
"""

import pytest

import boardsim


def pytest_addoption(parser):
    parser.addoption("--boardsim-image", metavar="IMAGE.elf", help="the ELF image the board fixture boots")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "boardsim(faults=[], eeprom=None, board=None, record_events=False): the board fixture's options"
    )


@pytest.fixture
def board(request):
    image = request.config.getoption("--boardsim-image")
    if not image:
        raise pytest.UsageError("the board fixture needs --boardsim-image IMAGE.elf")
    with boardsim.Board(image, **_options(request.node)) as b:
        yield b


_OPTIONS = ("faults", "eeprom", "board", "record_events")


def _options(node):
    """The markers' options, the closest marker's first (a test's over its
    class's); a marker that would be ignored is refused."""
    options = {}
    for marker in node.iter_markers("boardsim"):
        if marker.args:
            raise pytest.UsageError(
                f"{node.nodeid}: @pytest.mark.boardsim takes options by name ({', '.join(_OPTIONS)}), "
                f"not {marker.args!r}"
            )
        unknown = sorted(set(marker.kwargs) - set(_OPTIONS))
        if unknown:
            raise pytest.UsageError(
                f"{node.nodeid}: @pytest.mark.boardsim has no option {', '.join(unknown)} "
                f"(it takes {', '.join(_OPTIONS)})"
            )
        for key, value in marker.kwargs.items():
            options.setdefault(key, value)
    return options
