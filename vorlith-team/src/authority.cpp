#include "vorlith_team/authority.hpp"
