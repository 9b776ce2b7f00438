#pragma once
// How library objects reach Python. Every matrix, vector and region class is held by
// std::shared_ptr and names its library base, so pybind11 wraps any object it is handed as the
// class registered for the object's dynamic type.
#include <memory>
#include <tuple>
#include <utility>

namespace quorvane::bindings {

// pybind11 2.x installs a returned holder as the registered class's own holder type without
// converting it, so a unique_ptr result must not reach it for these shared-holder classes:
// library results go out through this.
template <class Object>
std::shared_ptr<Object> share(std::unique_ptr<Object> object) {
    return std::shared_ptr<Object>(std::move(object));
}

// Several results at once, in their order (a pair becomes a pair, a tuple a tuple).
template <class First, class Second>
auto share_all(std::pair<std::unique_ptr<First>, std::unique_ptr<Second>>&& results) {
    return std::make_pair(share(std::move(results.first)), share(std::move(results.second)));
}
template <class... Objects>
auto share_all(std::tuple<std::unique_ptr<Objects>...>&& results) {
    return std::apply([](auto&... object) { return std::make_tuple(share(std::move(object))...); }, results);
}

}  // namespace quorvane::bindings
