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
    marker = request.node.get_closest_marker("boardsim")
    options = dict(marker.kwargs) if marker is not None else {}
    with boardsim.Board(image, **options) as b:
        yield b
