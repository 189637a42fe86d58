// The names program compiled into a fuzz target: its main() becomes
// NamesMain(), and the target supplies the directory calls it makes.
#define main NamesMain
#include "../../names/names.cpp"
