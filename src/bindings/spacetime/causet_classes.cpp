// The spacetime regions and the two functions that turn a region into a causal set. The
// sampling is the core sprinkler's; this layer checks the region argument and the kind of
// result. Both functions keep the interpreter lock for the whole call: the sprinkler's
// workers never touch Python, and nothing here waits on another Python thread.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "bindings/common/holders.hpp"
#include "module/bindings.hpp"
#include "quorvane/core/bit_containers.hpp"
#include "quorvane/core/sprinkler.hpp"
#include "quorvane/spacetime/causal_spacetime.hpp"

namespace py = pybind11;

namespace quorvane::bindings {

namespace {

using SpacetimeHandle = std::shared_ptr<CausalSpacetime>;

const CausalSpacetime& require_spacetime(const SpacetimeHandle& spacetime) {
    if (!spacetime) throw std::invalid_argument("spacetime must not be None");
    return *spacetime;
}

std::shared_ptr<TriangularMatrix<bool>> sprinkle(const SpacetimeHandle& spacetime, uint64_t n, uint64_t seed) {
    const CausalSpacetime& region = require_spacetime(spacetime);
    std::unique_ptr<MatrixBase> result = core::Sprinkler::sprinkle(region, n, seed, "");
    if (!dynamic_cast<TriangularMatrix<bool>*>(result.get())) {
        result.reset();  // its storage goes before the error does
        throw std::runtime_error("Sprinkler::sprinkle did not return a TriangularBitMatrix");
    }
    return share(std::unique_ptr<TriangularMatrix<bool>>(static_cast<TriangularMatrix<bool>*>(result.release())));
}

std::vector<std::vector<double>> make_coordinates(const SpacetimeHandle& spacetime, uint64_t n, uint64_t seed,
                                                  const std::vector<uint64_t>& indices) {
    const CausalSpacetime& region = require_spacetime(spacetime);
    return core::Sprinkler::make_coordinates(region, n, seed, indices);
}

}  // namespace

void bind_causet_classes(py::module_& m) {
    // No constructor: Python cannot make the abstract region, only name it as a base.
    py::class_<CausalSpacetime, SpacetimeHandle>(m, "CausalSpacetime");

    // dimension and volume go through the virtual table, so each region reports its own values.
    py::class_<MinkowskiDiamond, CausalSpacetime, std::shared_ptr<MinkowskiDiamond>>(m, "MinkowskiDiamond")
        .def(py::init<int32_t>(), py::arg("dimension"))
        .def("dimension", &CausalSpacetime::dimension)
        .def("volume", &CausalSpacetime::volume);

    py::class_<MinkowskiCylinder, CausalSpacetime, std::shared_ptr<MinkowskiCylinder>>(m, "MinkowskiCylinder")
        .def(py::init<int32_t, double, double>(), py::arg("dimension"), py::arg("height"), py::arg("circumference"))
        .def("dimension", &CausalSpacetime::dimension)
        .def("volume", &CausalSpacetime::volume)
        .def_property_readonly("height", &MinkowskiCylinder::get_height)
        .def_property_readonly("circumference", &MinkowskiCylinder::get_circumference);

    py::class_<MinkowskiBox, CausalSpacetime, std::shared_ptr<MinkowskiBox>>(m, "MinkowskiBox")
        .def(py::init<int32_t, double, double>(), py::arg("dimension"), py::arg("time_extent"),
             py::arg("space_extent"))
        .def("dimension", &CausalSpacetime::dimension)
        .def("volume", &CausalSpacetime::volume)
        .def_property_readonly("time_extent", &MinkowskiBox::get_time_extent)
        .def_property_readonly("space_extent", &MinkowskiBox::get_space_extent);

    m.def("sprinkle", &sprinkle, py::arg("spacetime"), py::arg("n"), py::arg("seed"));
    m.def("make_coordinates", &make_coordinates, py::arg("spacetime"), py::arg("n"), py::arg("seed"),
          py::arg("indices"));
}

}  // namespace quorvane::bindings
