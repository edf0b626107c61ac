// The machine-readable description of what the method server serves: an
// OpenAPI 3.1 document with, for every server class and method of the
// catalog, the REST call as a GET with the arguments in the path and as a
// POST with a JSON object naming them, the types from the descriptors, the
// session header and the error answers. The host serves it and
// appserver-catalog --openapi prints it; both take it from here, so the two
// never differ.
#pragma once

#include <string>

class TServerMethodFactory;

// The document for aCatalog's registrations now, as JSON text. A server
// class or method whose name cannot stand in a path segment as it is (REST
// compares names undecoded) is left out, and so is a method whose parameter
// names cannot be path parameters (empty, braced or repeated): no REST call
// could reach them, or none could be described.
std::string OpenAPIDocumentOf(const TServerMethodFactory& aCatalog);
