#pragma once
// Qt Test's QTRY_ waits give up after 5 s. What the tests wait for runs on
// other threads or in other processes (simulated phones, adb stand-ins, web
// pages); on a loaded 2-core machine under the sanitizers that can take
// longer. A wait that succeeds still returns as soon as its condition holds;
// only a failing one takes the longer time. Every test gets this header
// after Qt Test (through the tests' precompiled header, or -include).
#include <QtTest>

#define PEL_TRY_TIMEOUT_MS 30000

#undef QTRY_VERIFY
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, PEL_TRY_TIMEOUT_MS)
#undef QTRY_VERIFY2
#define QTRY_VERIFY2(expr, messageExpression)                                                      \
    QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, PEL_TRY_TIMEOUT_MS)
#undef QTRY_COMPARE
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, PEL_TRY_TIMEOUT_MS)
