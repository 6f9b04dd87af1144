// Everything a module needs from the shared native layer.
#pragma once

#include "api.hpp"
#include "errors.hpp"
#include "function.hpp"
#include "python.hpp"
