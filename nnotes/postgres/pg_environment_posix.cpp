/*
 * pg_environment_posix.cpp - ParametersFromEnvironment (pg_environment.h)
 * on Unix, where libpq reads the environment as the bytes it holds.
 */
#include "postgres/pg_environment.h"

namespace nn::pg
{

std::vector<EnvironmentParameter> ParametersFromEnvironment()
{
    return {};
}

} // namespace nn::pg
