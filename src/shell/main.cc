#include "shell/application.h"

// The entry point reads no arguments of its own; Qt takes those that are its.
int main(int argc, char** argv) { return shell::Run(argc, argv); }
