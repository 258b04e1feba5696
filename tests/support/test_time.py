"""How long a test may wait, for the tests written in Python (test_time.h is the same for C++).

Every bound a test puts on a wait is what an optimised build needs on a busy machine, stretched
by the build's time factor: RNB_TEST_TIME_FACTOR in the test's environment (CTest sets it from the
build type and the sanitizers), else the factor the build folder records (<build>/tests/time-factor,
for a run outside CTest such as the main job), else 1. Stretch the waits for something that must
come; leave alone the waits that show something does not happen.
"""

import os


def time_factor(build=None):
    """The factor: RNB_TEST_TIME_FACTOR, else the build folder's, else 1."""
    texts = [os.environ.get("RNB_TEST_TIME_FACTOR")]
    if build:
        try:
            with open(os.path.join(build, "tests", "time-factor")) as f:
                texts.append(f.read().strip())
        except OSError:
            pass
    for text in texts:
        try:
            value = float(text)
        except (TypeError, ValueError):
            continue
        if 1.0 <= value <= 1000.0:
            return value
    return 1.0


def scaled(seconds, build=None):
    """A bound in seconds, stretched by the factor."""
    return seconds * time_factor(build)
