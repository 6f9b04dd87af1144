// Everything a module needs from the shared native layer.
#pragma once

#include "api.hpp"
#include "constants.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "module.hpp"
#include "python.hpp"
#include "statements.hpp"
