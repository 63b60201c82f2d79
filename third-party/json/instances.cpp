// Must precede the include, whose extern declarations then become definitions.
#define VORLITH_JSON_INSTANTIATE template
#include "instances.hpp"
