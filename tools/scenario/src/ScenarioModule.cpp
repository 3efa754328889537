// _sensor_scenario: the rig of one scenario for Python. Everything runs in the
// calling thread; time is stepped with the GIL released, and no C++ thread ever
// calls into Python (the bus observers only append to the rig's record).
#include "ScenarioRig.h"

#include "sensor_rig/OutputRecord.h"

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <set>

#include <stdexcept>

namespace py = pybind11;

namespace {

using Scenario::ScenarioRig;

// A runtime failure of the rig (a tree that does not boot, a refused command)
// is a value in C++; in Python it is this exception with the rig's own line.
void check(bool ok, const std::string& error)
{
    // pybind11 turns std::runtime_error into Python's RuntimeError with the same text.
    if (!ok)
        throw std::runtime_error(error);
}

py::bytes frameData(const Scenario::BusFrame& f)
{
    // Takes f.length bytes and copies them, so the Python object does not depend on the frame's
    // lifetime. The length is explicit, so zero bytes inside the data are kept.
    return py::bytes(reinterpret_cast<const char*>(f.data.data()), f.length);
}

} // namespace

PYBIND11_MODULE(_sensor_scenario, m)
{
    m.doc() = "The rig of one scenario: the real nodes on the manual clock, simulated devices, buses";

    // Built once, when the module is imported, in the order outputColumns() gives. Python sees a
    // list of (name, kind) tuples.
    py::list columns;
    for (const SensorRig::OutputColumn& c : SensorRig::outputColumns())
    {
        // A kind that is neither Flag nor Number is reported as "text", so a new kind needs its
        // own case here or it will pass as text.
        const char* kind = c.kind == SensorRig::ColumnKind::Flag     ? "flag"
                           : c.kind == SensorRig::ColumnKind::Number ? "number"
                                                                     : "text";
        columns.append(py::make_tuple(c.name, kind));
    }
    m.attr("OUTPUT_COLUMNS") = columns;

    // This and the next two classes have no constructor bound and only read-only attributes:
    // Python receives them from the rig and cannot create or change them. The data goes through
    // frameData so that it arrives as bytes.
    py::class_<Scenario::BusFrame>(m, "BusFrame")
        .def_readonly("ms", &Scenario::BusFrame::ms)
        .def_readonly("bus", &Scenario::BusFrame::bus)
        .def_readonly("id", &Scenario::BusFrame::id)
        .def_readonly("extended", &Scenario::BusFrame::extended)
        .def_readonly("remote", &Scenario::BusFrame::remote)
        .def_property_readonly("data", &frameData);

    py::class_<Scenario::LogRecord>(m, "LogRecord")
        .def_readonly("ms", &Scenario::LogRecord::ms)
        .def_readonly("level", &Scenario::LogRecord::level)
        .def_readonly("function", &Scenario::LogRecord::function)
        .def_readonly("text", &Scenario::LogRecord::text);

    py::class_<Scenario::BusCounters>(m, "BusCounters")
        .def_readonly("bus", &Scenario::BusCounters::bus)
        .def_readonly("sent", &Scenario::BusCounters::sent)
        .def_readonly("refused", &Scenario::BusCounters::refused)
        .def_readonly("lost", &Scenario::BusCounters::lost);

    // Methods that report failure through an error argument are wrapped in lambdas that turn it
    // into an exception; the others are bound directly. Where the GIL is released, the guard
    // covers just the C++ call: arguments are converted before it and the result after it, so no
    // Python object is touched without the GIL.
    py::class_<ScenarioRig>(m, "Rig")
        .def(py::init<>())
        .def("boot",
             [](ScenarioRig& rig, const std::string& tree) {
                 std::string error;
                 // check() takes the text by reference and reads it only after boot() has
                 // returned, so the order in which the two arguments are evaluated does not
                 // matter.
                 check(rig.boot(tree, error), error);
             })
        .def("load_log",
             [](ScenarioRig& rig, const std::string& path, const std::map<std::string, int>& interfaces) {
                 std::string error;
                 check(rig.loadLog(path, interfaces, error), error);
             })
        .def("add_frames",
             [](ScenarioRig& rig, const py::iterable& frames) {
                 // (ms, bus, id, extended, remote, data) tuples
                 std::vector<Scenario::PlannedFrame> planned;
                 // The whole iterable is converted before the rig sees any of it. An item of the
                 // wrong shape or type throws out of this loop, and then none of the batch is
                 // added.
                 for (const py::handle item : frames)
                 {
                     // The item has to be a real tuple; a list with the same fields is refused by
                     // the cast.
                     const auto t = item.cast<py::tuple>();
                     Scenario::PlannedFrame f;
                     f.ms = t[0].cast<std::uint64_t>();
                     f.bus = t[1].cast<int>();
                     f.id = t[2].cast<std::uint32_t>();
                     f.extended = t[3].cast<bool>();
                     f.remote = t[4].cast<bool>();
                     // Python bytes come through the string unchanged, zeros included, and are
                     // then copied into the frame.
                     const std::string bytes = t[5].cast<std::string>();
                     f.data.assign(bytes.begin(), bytes.end());
                     planned.push_back(std::move(f));
                 }
                 rig.addFrames(planned);
             })
        .def("start", &ScenarioRig::start)
        .def("advance", &ScenarioRig::advance, py::call_guard<py::gil_scoped_release>())
        .def("run_for", &ScenarioRig::runFor, py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("now", &ScenarioRig::now)
        .def("command",
             [](ScenarioRig& rig, const std::string& line) {
                 std::string error;
                 check(rig.command(line, error), error);
             })
        .def_property_readonly("command_state", &ScenarioRig::commandState)
        .def_property_readonly("command_running", &ScenarioRig::commandRunning)
        .def_property_readonly("command_result", &ScenarioRig::commandResult)
        .def("set_unsimulated", &ScenarioRig::setUnsimulated)
        .def("rows",
             [](const ScenarioRig& rig, std::size_t start) {
                 py::list rows;
                 // Each row becomes a new (ms, node, values) tuple, so what Python holds stays as
                 // it was when the rig moves on.
                 for (const SensorRig::OutputRow& row : rig.rows(start))
                     rows.append(py::make_tuple(row.ms, row.node, row.values));
                 return rows;
             },
             py::arg("start") = 0)
        .def("send",
             [](ScenarioRig& rig, int bus, std::uint32_t id, bool extended, bool remote, const py::bytes& data) {
                 // The string carries its own length, so a payload such as 00 01 00 stays three
                 // bytes long.
                 const std::string bytes = data;
                 std::string error;
                 check(rig.send(bus, id, extended, remote, std::vector<std::uint8_t>(bytes.begin(), bytes.end()),
                                error),
                       error);
             })
        .def("set_fault",
             [](ScenarioRig& rig, int bus, bool fail, std::uint32_t count, py::object identifier) {
                 // None means no identifier is to be matched. The 0 passed along with it is only a
                 // filler, and match tells it apart from a real identifier 0. None is never cast
                 // to a number, which would throw.
                 const bool match = !identifier.is_none();
                 check(rig.setFault(bus, fail, count, match, match ? identifier.cast<std::uint32_t>() : 0),
                       "no bus can" + std::to_string(bus) + " in this tree");
             })
        .def("clear_fault",
             [](ScenarioRig& rig, int bus) {
                 // clearFault gives only a bool, so the text of the exception is made here, as for
                 // set_fault.
                 check(rig.clearFault(bus), "no bus can" + std::to_string(bus) + " in this tree");
             })
        .def("outputs",
             [](ScenarioRig& rig) {
                 py::dict nodes;
                 // Keyed by node name; if two rows carried the same name, the later one would
                 // replace the earlier.
                 for (const SensorRig::OutputRow& row : rig.outputs())
                     nodes[py::str(row.node)] = row.values;
                 return nodes;
             })
        .def("frames", &ScenarioRig::frames, py::arg("start") = 0)
        .def_property_readonly("frame_count", &ScenarioRig::frameCount)
        .def("logs", &ScenarioRig::logs, py::arg("start") = 0)
        .def("lines", &ScenarioRig::lines, py::arg("start") = 0)
        .def("counters", &ScenarioRig::counters)
        .def("buses", &ScenarioRig::buses)
        .def("close", &ScenarioRig::close)
        .def_property_readonly("closed", &ScenarioRig::closed);
}
