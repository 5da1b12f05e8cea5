// The anchor of a precompiled header target (cmake/pch.cmake): the header
// is what the target is for; this file only gives it a translation unit.
