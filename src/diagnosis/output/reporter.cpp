#include "diagnosis/output/reporter.h"
