// Compiled only to make the precompiled header the test programs share; an
// empty test program.
