"""The README's "Testing your firmware on the simulated board": the pytest
file and the shell line it prints, run exactly as printed, from a folder
where build/ is the build this test belongs to."""

import os
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(os.environ["PROJECT_DIR"]) / "README.md"
BUILD = pathlib.Path(os.environ["BOARDSIM"]).resolve().parents[2]  # build/host/sim/boardsim


def block(marker):
    """The text between <!-- marker ... --> and <!-- /marker -->, and the marker's argument."""
    text = README.read_text(encoding="utf-8")
    found = re.search(rf"<!-- {marker}(?: (\S+))? -->\n(.*?)<!-- /{marker} -->", text, re.S)
    assert found, f"no {marker} block in the README"
    body = found.group(2)
    if body.startswith("```"):
        body = body.split("\n", 1)[1].rsplit("```", 1)[0]
    else:
        body = "\n".join(line[4:] for line in body.splitlines()) + "\n"  # an indented command
    return found.group(1), body


def in_a_checkout(tmp_path):
    (tmp_path / "build").symlink_to(BUILD)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "BOARDSIM")}
    # The python3 a user's PATH finds is the one the module was built for:
    # the interpreter running this test (a machine may have others first).
    env["PATH"] = os.path.dirname(sys.executable) + os.pathsep + env.get("PATH", "")
    return env


def test_the_pytest_file_passes_as_printed(tmp_path):
    name, source = block("pytest-file")
    (tmp_path / name).write_text(source, encoding="utf-8")
    _, command = block("pytest-command")
    run = subprocess.run(command, shell=True, cwd=tmp_path, env=in_a_checkout(tmp_path), capture_output=True, text=True)
    assert run.returncode == 0, run.stdout + run.stderr
    tests = len(re.findall(r"^def test_", source, re.M))
    assert f"{tests} passed" in run.stdout, run.stdout


def test_the_shell_line_passes_as_printed(tmp_path):
    _, command = block("expect-command")
    run = subprocess.run(command, shell=True, cwd=tmp_path, env=in_a_checkout(tmp_path), capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    assert "boardsim: console text seen at " in run.stderr
