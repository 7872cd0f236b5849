// Marks what the module exports to its host; everything else stays internal.
#pragma once

#define QORSOCKETAPI_EXPORT __attribute__((visibility("default")))
