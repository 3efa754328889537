"""Scenarios on the virtual clock: the plug-in's real nodes, simulated devices and buses for pytest.

    from sensor_scenario import Rig
    with Rig() as rig:
        rig.fail_unit("slave", "dropout")
        frame = rig.wait_for("NMT", {"NmtCommand": 1, "NmtNodeId": 6}, within_ms=1200)
"""

from .frames import DEFAULT_DBC, Frame, SignalDatabase
from .rig import DEFAULT_TREE, ERROR_LEVEL, Command, NodeOutputs, Rig, ScenarioFailure, bus_of

__all__ = ["DEFAULT_DBC", "DEFAULT_TREE", "ERROR_LEVEL", "Command", "Frame", "NodeOutputs", "Rig",
           "ScenarioFailure", "SignalDatabase", "bus_of"]
