"""The example scenarios: what a test-bench engineer writes against the real nodes on the virtual clock."""

import os

import can
import pytest

from sensor_scenario import DEFAULT_TREE

FIELD_LOGS = os.path.join(os.path.dirname(DEFAULT_TREE), "..", "..", "field_logs")
UNIT_RECOVERY = os.path.join(FIELD_LOGS, "unit_recovery", "frames.log")
DRILLING_SESSION = os.path.join(FIELD_LOGS, "drilling_session")


@pytest.mark.rig(expect_logs=["Slave component is not OK"])
def test_a_unit_that_drops_out_is_restarted_with_the_start_sequence(rig):
    rig.run_for(2000)
    rig.fail_unit("slave", "dropout")
    failed = rig.now
    start = rig.wait_for("NMT", {"NmtCommand": "start remote node", "NmtNodeId": 6}, within_ms=1200, bus=1)
    rig.wait_for("SdoRequest_6", {"SdoIndex": 0x2002}, within_ms=10, since=start.ms)
    assert start.ms - failed <= 1200
    assert rig.distance.has_position


@pytest.mark.rig(replay=UNIT_RECOVERY, expect_logs=["Slave component is not OK"])
def test_the_hold_over_holds_the_last_position_and_then_loses_it(rig):
    # The log's slave unit goes silent at 5 s; the node's hold-over (measurement_timeout) is 0.5 s.
    rig.run_to(5000)
    held = rig.distance.position
    with rig.signal_range("Reading_5", "DistanceMin", 0.0, 1.0):
        lost = rig.run_until(lambda: not rig.distance.has_position, within_ms=1000, what="the position lost")
    assert 5000 < lost <= 5500
    assert held == pytest.approx(0.315)
    assert rig.distance.status == "Measurement too old"


def test_the_two_stage_start_drill_with_the_controller_acknowledgements(rig):
    rig.run_for(1000)
    command = rig.start_drill(1.57, 0.05, 12)
    for value in (11, 12, 16):
        rig.wait_for("FromController_91", {"Kind": "acknowledgement", "AckValueNo": value, "AckResult": "ok"},
                     within_ms=100, since=command.started_ms)
    second = rig.wait_for("ToController_91", {"ValueNo": 30, "byStartDrill": 1}, within_ms=200)
    rig.wait_for("FromController_91", {"AckValueNo": 30, "AckResult": "ok"}, within_ms=100, since=second.ms)
    assert command.wait(within_ms=100) == "COMMAND_SENT_OK_FINISHED"
    assert rig.drill.command == "start COMMAND_SENT_OK_FINISHED"


# The controller's acknowledgement of value 34, from the test's side of the bus.
ACK_34 = can.Message(arbitration_id=0x1F20005B, is_extended_id=True, channel="can2", data=[3, 34, 1, 0, 0, 0, 0, 0])


@pytest.mark.rig(expect_logs=["ack timeout during drillbit calibration"])
@pytest.mark.parametrize("after_ms, result", [
    (299, "COMMAND_SENT_ACK_OK"),
    (300, "COMMAND_SENT_ACK_TIMEOUT"),  # the tree's ack_timeout: just too late
    (520, "COMMAND_SENT_ACK_TIMEOUT"),
])
def test_an_acknowledgement_that_comes_just_after_its_timeout(rig, after_ms, result):
    rig.ack("silent")
    calibrate = rig.calibrate()
    rig.wait_for("ToController_91", {"ValueNo": 34, "byDepthCalibration": 1}, within_ms=50)
    rig.run_to(calibrate.started_ms + after_ms)
    rig.send(ACK_34)
    ack = rig.frames(message="FromController_91", AckValueNo=34)[-1]
    assert ack.ms - calibrate.started_ms == after_ms
    assert calibrate.wait(within_ms=100) == result


def play_commands(rig, path):
    """Runs a field-log case's commands ("SECONDS COMMAND" lines) at their log times."""
    with open(path) as f:
        for line in f:
            if line.strip() and not line.lstrip().startswith("#"):
                seconds, command = line.split(None, 1)
                # A command given at tick T makes its first call at T, as the replay's script does.
                rig.run_to(round(float(seconds) * 1000) - 1)
                rig.command(command.strip())


@pytest.mark.rig(replay=os.path.join(DRILLING_SESSION, "frames.log"))
def test_a_replayed_drilling_session_as_a_scenario(rig):
    play_commands(rig, os.path.join(DRILLING_SESSION, "commands.txt"))
    rig.run_until(lambda: rig.drill.command == "finished COMMAND_SENT_OK_FINISHED", within_ms=1000)
    assert rig.drill.health
    assert rig.drill.length_valid
