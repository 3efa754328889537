"""pytest plugin: the `rig` fixture, a fresh rig per test (load with `-p sensor_scenario.plugin`).

Options come from the marker `@pytest.mark.rig(...)` or from an indirect fixture parameter (a dict),
the parameter's over the marker's: the Rig's arguments (tree, replay, interfaces, unsimulated, frames,
dbc), and `expect_logs` (patterns of error records the test expects) and `expect_losses` (frames a bus
may refuse or lose). After a test that passed, the test fails when a bus refused or lost frames or the
tree logged an error record that nobody expected."""

import pytest

from .rig import Rig, ScenarioFailure

_PLUGIN_OPTIONS = ("expect_logs", "expect_losses")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "rig(tree=None, replay=None, interfaces=None, unsimulated=(), frames=(), dbc=None, "
                   "expect_logs=(), expect_losses=False): options of the rig fixture")


def _options(request):
    options = {}
    marker = request.node.get_closest_marker("rig")
    if marker is not None:
        if marker.args:
            raise TypeError("pytest.mark.rig takes keyword options only")
        options.update(marker.kwargs)
    options.update(getattr(request, "param", None) or {})
    return options


@pytest.fixture
def rig(request):
    options = _options(request)
    plugin = {k: options.pop(k) for k in _PLUGIN_OPTIONS if k in options}
    with Rig(**options) as made:
        made.expect_losses = bool(plugin.get("expect_losses", False))
        for pattern in plugin.get("expect_logs", ()):
            made.expect_log(pattern)
        yield made


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_call(item):
    outcome = yield
    made = getattr(item, "funcargs", {}).get("rig")
    if not isinstance(made, Rig) or outcome.excinfo is not None:
        return
    problems = made.problems()
    if problems:
        raise ScenarioFailure(made.explain(
            "the rig saw what the test did not expect (mark it with pytest.mark.rig(expect_logs=[...]) "
            "or expect_losses=True, or call rig.expect_log):\n  " + "\n  ".join(problems)))
