// The sentinels are inline constants; this unit gives the component its library.
#include "domain/errors.h"
