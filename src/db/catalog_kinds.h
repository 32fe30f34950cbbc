// The catalog handles of each database kind, made by OpenCatalogDB (catalog.cpp).
#pragma once

#include <memory>

#include "db/catalog.h"

namespace vandrel::db::internal {

std::unique_ptr<CatalogDB> NewMySQLCatalog(const DBClientSettings& settings,
                                           const ConnectLimits& limits);
std::unique_ptr<CatalogDB> NewPostgresCatalog(const DBClientSettings& settings,
                                              const ConnectLimits& limits);
std::unique_ptr<CatalogDB> NewSQLServerCatalog(const DBClientSettings& settings,
                                               const ConnectLimits& limits);
std::unique_ptr<CatalogDB> NewSQLiteCatalog(const DBClientSettings& settings);

}  // namespace vandrel::db::internal
