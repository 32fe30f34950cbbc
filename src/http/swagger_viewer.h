// The API document viewer: serves, below "/vandrel/swagger/", the document registered as
// "swagger" (doc.json), a Swagger UI page set up to load it (index.html), and the static files
// of the pinned Swagger UI distribution compiled into the binary. Any other name is answered
// 404 "404 page not found".
//
// Thread safety: the handler reads only constant data and may run on many tasks at once.
#pragma once

#include "http/request.h"

namespace vandrel::http {

// The handler of GET "/vandrel/swagger/*any"; it serves the file name that ends the path.
HandlerFunc SwaggerHandler();

}  // namespace vandrel::http
