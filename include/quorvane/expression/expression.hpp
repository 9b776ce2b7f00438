#pragma once
// Lazy matrix expressions: nodes and operators, assignment into matrices, the type-erased holder.
#include "quorvane/expression/assign.hpp"
#include "quorvane/expression/holder.hpp"
#include "quorvane/expression/nodes.hpp"
