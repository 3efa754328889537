import pytest


@pytest.mark.rig(expect_logs=["Slave component is not OK"])
def test_the_slave_unit_drops_out_and_is_restarted(rig):
    rig.run_for(2000)                      # virtual ms: nothing waits
    rig.fail_unit("slave", "dropout")
    start = rig.wait_for("NMT", {"NmtCommand": "start remote node", "NmtNodeId": 6}, within_ms=1200)
    print(f"restarted at {start.ms} ms")
    assert rig.distance.has_position      # the last distance is held meanwhile
