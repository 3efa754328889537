"""The scenario layer's own rules: time, waits, selections, sending, checks, one live rig, the teardown."""

import can
import pytest

from sensor_scenario import Rig, ScenarioFailure

# The controller's value 40 (the drilling length) comes every 100 ms; the node's heartbeat every 500 ms.
LENGTH = ("FromController_91", {"Kind": "value", "ValueNo": 40})


def test_time_moves_only_when_the_scenario_says(rig):
    assert rig.now == 0
    frames = len(rig.frames())
    assert rig.run_for(250) == 250
    assert len(rig.frames()) > frames
    assert rig.run_to(100) == 250  # a time that has passed: no wait


def test_run_until_returns_the_first_time_the_condition_holds(rig):
    first = rig.frames(message=LENGTH[0], **LENGTH[1])[-1].ms
    at = rig.run_until(lambda: len(rig.frames(since=first + 1, message=LENGTH[0], **LENGTH[1])) == 2, 1000)
    assert at == first + 200
    assert rig.frames(message=LENGTH[0], **LENGTH[1])[-1].ms == at


def test_a_failed_wait_says_what_it_waited_for_and_shows_the_buses_and_outputs(rig):
    with pytest.raises(ScenarioFailure) as failure:
        rig.wait_for("NMT", {"NmtNodeId": 6}, within_ms=300, bus=1)
    text = str(failure.value)
    assert "waited 300 ms (until 0.300 s) for NMT with {'NmtNodeId': 6} on can1" in text
    assert "FromController_91 Kind=value" in text  # the last decoded frames
    assert "Boom: has_position=True" in text       # and the outputs then
    assert rig.now == 300


def test_wait_for_looks_at_new_frames_unless_given_since(rig):
    rig.run_for(150)
    old = rig.frames(message="ToController_91", Kind="heartbeat")[0]
    new = rig.wait_for("ToController_91", {"Kind": "heartbeat"}, within_ms=600)
    assert new.ms == old.ms + 500
    assert rig.wait_for("ToController_91", {"Kind": "heartbeat"}, within_ms=0, since=0).ms == old.ms


@pytest.mark.parametrize("message, bus", [
    (can.Message(arbitration_id=0x123, data=[1, 2], channel="can1"), None),
    (can.Message(arbitration_id=0x123, data=[1, 2], channel=0), 1),  # the bus given over the channel
])
def test_a_python_can_message_goes_on_its_bus_at_the_time_now(rig, message, bus):
    rig.run_for(37)
    rig.send(message, bus=bus)
    sent = rig.frames(message=0x123)
    assert [(f.ms, f.bus, f.data) for f in sent] == [(37, 1, b"\x01\x02")]


def test_a_message_is_sent_by_name_with_its_signals_encoded(rig):
    rig.send("SdoResponse_6", {"SdoCommand": 0x60, "SdoIndex": 0x2002}, bus=1)
    frame = rig.frames(message="SdoResponse_6")[-1]
    assert (frame.bus, frame.data) == (1, bytes([0x60, 0x02, 0x20, 0, 0, 0, 0, 0]))


def test_a_device_command_the_rig_refuses_is_an_error_with_its_reason(rig):
    with pytest.raises(RuntimeError, match="no simulated unit 9"):
        rig.fail_unit(9, "dropout")
    with pytest.raises(RuntimeError, match="ack"):
        rig.ack("sometimes")


@pytest.mark.parametrize("make, says", [
    (lambda r: r.cycle_time(*LENGTH[:1], 100, 5, signals=LENGTH[1]), None),
    (lambda r: r.cycle_time(*LENGTH[:1], 50, 5, signals=LENGTH[1]), "no FromController_91 for 56 ms"),
    (lambda r: r.cycle_time(*LENGTH[:1], 200, 5, signals=LENGTH[1]), "came 100 ms after the one before"),
    (lambda r: r.never("NMT"), None),
    (lambda r: r.never("ToController_91", Kind="heartbeat"), "ToController_91 appeared:"),
    (lambda r: r.signal_range("ToController_91", "diLatitude", 59.0, 61.0), None),
    (lambda r: r.signal_range("ToController_91", "diLatitude", 61.0, 62.0), "diLatitude = 60 outside"),
])
def test_background_checks_fail_the_step_that_breaks_them_naming_frame_and_time(rig, make, says):
    rig.run_for(1)
    if says is None:
        with make(rig):
            rig.run_for(1200)
        return
    with pytest.raises(ScenarioFailure, match=says) as failure:
        with make(rig):
            rig.run_for(1200)
    assert f"at {rig.now / 1000:.3f} s" in str(failure.value) or f"{rig.now / 1000:9.3f} s" in str(failure.value)
    assert rig.now < 1200


def test_one_rig_is_live_at_a_time_and_the_next_starts_afresh(rig):
    with pytest.raises(RuntimeError, match="already live"):
        Rig()
    rig.fail_unit("slave", "dropout")
    rig.run_for(100)
    rig.close()
    with Rig() as fresh:
        assert fresh.now == 0
        fresh.run_for(100)
        assert fresh.logs(3) == []  # nothing of the failed unit reaches the next rig
        assert fresh.distance.has_position


TEARDOWN_CASES = """
import pytest

def test_unexpected_error(rig):
    rig.ack("silent")
    rig.calibrate().wait(1000)

@pytest.mark.rig(expect_logs=["ack timeout"])
def test_expected_error(rig):
    rig.ack("silent")
    rig.calibrate().wait(1000)

def test_expected_by_call(rig):
    rig.expect_log("ack timeout")
    rig.ack("silent")
    rig.calibrate().wait(1000)

@pytest.mark.parametrize("rig", [{"expect_logs": ["ack timeout"]}], indirect=True)
def test_expected_by_parameter(rig):
    rig.ack("silent")
    rig.calibrate().wait(1000)

def test_frames_lost_on_a_bus(rig):
    rig._core.set_fault(2, False, 1, None)  # not through drop_frames, which marks the loss as the test's
    rig.run_for(100)
"""


def test_the_teardown_fails_a_test_for_errors_and_losses_nobody_expected(pytester):
    pytester.makepyfile(TEARDOWN_CASES)
    result = pytester.runpytest_inprocess("-p", "sensor_scenario.plugin")
    outcomes = {r.nodeid.split("::")[-1]: r.outcome for r in result.reprec.getreports("pytest_runtest_logreport")
                if r.when == "call"}
    assert outcomes == {
        "test_unexpected_error": "failed",
        "test_expected_error": "passed",
        "test_expected_by_call": "passed",
        "test_expected_by_parameter[rig0]": "passed",
        "test_frames_lost_on_a_bus": "failed",
    }
    result.stdout.fnmatch_lines(["*error record ?3? SendCommand: Protocol value 34 ack timeout*",
                                 "*can2: 0 frames refused, 1 lost*"])
