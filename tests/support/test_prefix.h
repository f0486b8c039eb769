// Read once per build and precompiled, ahead of every test program's sources: the headers that
// nearly every suite includes. The host build's adaptation of the platform's API comes first,
// as it does in every other translation unit of the host build.
#pragma once

#include "host/host_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "platform.h"
