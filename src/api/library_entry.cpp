// The shared library's own translation unit. Loading the library runs static
// initialisation only; the entry points live in the core (entry_points.cpp) and are made
// visible by the linker's version script.
