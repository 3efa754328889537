"""Logs as sources: every shipped field-log case, converted by python-can, replays to the same outputs."""

import glob
import os

import can
import pytest

from sensor_scenario import DEFAULT_TREE, Rig
from test_scenarios import play_commands

FIELD_LOGS = os.path.normpath(os.path.join(os.path.dirname(DEFAULT_TREE), "..", "..", "field_logs"))
CASES = sorted(os.path.basename(os.path.dirname(p)) for p in glob.glob(os.path.join(FIELD_LOGS, "*", "frames.log")))


def replay_rows(folder, log, interfaces=None):
    """The rows --record would write for the case's tree and commands, with `log` as its frames."""
    tree = os.path.join(folder, "tree.xml")
    with Rig(tree=tree if os.path.exists(tree) else None, replay=log, interfaces=interfaces) as rig:
        commands = os.path.join(folder, "commands.txt")
        if os.path.exists(commands):
            play_commands(rig, commands)
        end = max(m.timestamp for m in can.LogReader(os.path.join(folder, "frames.log")))
        start = next(iter(can.LogReader(os.path.join(folder, "frames.log")))).timestamp
        rig.run_to(round((end - start) * 1000))
        return rig.rows()


def convert(source, target):
    with can.Logger(target) as writer:
        for message in can.LogReader(source):
            writer.on_message_received(message)
    return target


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("suffix", [".blf", ".asc"])
def test_a_field_log_converted_by_python_can_gives_the_outputs_of_its_candump_log(case, suffix, tmp_path):
    folder = os.path.join(FIELD_LOGS, case)
    candump = os.path.join(folder, "frames.log")
    expected = replay_rows(folder, candump)
    converted = replay_rows(folder, convert(candump, str(tmp_path / f"frames{suffix}")))
    assert len(converted) == len(expected)
    assert converted == expected


# How each format carries candump's "can2" back, as python-can reads it.
@pytest.mark.parametrize("suffix, channel", [(".log", "can2"), (".blf", 2), (".asc", 2), (".trc", 3), (".csv", None)])
def test_which_formats_keep_the_channel(suffix, channel, tmp_path):
    source = tmp_path / "one.log"
    source.write_text("(1.000000) can2 1F20005B#0228005B00000000\n")
    back = list(can.LogReader(convert(str(source), str(tmp_path / f"back{suffix}"))))
    assert [m.channel for m in back] == [channel]


def test_a_channel_that_names_no_bus_needs_the_interface_map(tmp_path):
    log = convert(os.path.join(FIELD_LOGS, "controller_silence", "frames.log"), str(tmp_path / "frames.csv"))
    with pytest.raises(ValueError, match="interface map"):
        Rig(replay=log)
    with Rig(replay=log, interfaces={None: 2}) as rig:
        rig.run_for(500)
        assert any(line.startswith("replay: ") for line in rig.lines)
