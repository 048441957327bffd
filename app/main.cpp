/*
 * Passes the command line through and returns the result as exit status.
 */
#include "shell/Application.h"

int main(int argc, char **argv)
{
    return vm::runVellumark(argc, argv);
}
