#pragma once
// The launcher lives in the platform library; this name stays for the
// engine's callers.
#include "skarvel/platform/process.h"
