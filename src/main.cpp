/*
 * Process entry; quorvane::run() never returns.
 */
#include "lib.hpp"

int main() { quorvane::run(); }
