// Another library's extension module, as a wheel built with the same pybind11 would be: it links
// nothing of ours and shares pybind11's common base type and internals with the package's modules.
// A class with a constructor, one that pickles (and so copies), and an enumeration.
#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace py = pybind11;

namespace {

struct Point {
    int x = 0;
    explicit Point(int x_) : x(x_) {}
};

struct Label {
    std::string text;
    explicit Label(std::string t) : text(std::move(t)) {}
};

enum class Colour { red = 1, green = 2 };

}  // namespace

PYBIND11_MODULE(_foreign, m) {
    py::class_<Point>(m, "Point").def(py::init<int>()).def_readonly("x", &Point::x);
    py::class_<Label>(m, "Label")
        .def(py::init<std::string>())
        .def_readonly("text", &Label::text)
        .def(py::pickle([](const Label& l) { return py::make_tuple(l.text); },
                        [](const py::tuple& t) { return Label(t[0].cast<std::string>()); }));
    py::enum_<Colour>(m, "Colour").value("red", Colour::red).value("green", Colour::green);
}
