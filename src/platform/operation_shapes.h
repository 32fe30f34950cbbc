// The argument lists of the resource operations, by shape. A row of operations.inc names its
// shape; the shape fixes the arguments that come between the header set and the result, and
// where each goes:
//
//   shape  arguments                                       sent as
//   Q      query                                           parameter "query"
//   QB     query                                           the body (JSON)
//   I      id                                              {id} in the path
//   TN     typeName                                        {typeName} in the path
//   D      data                                            the body
//   ID     id, data                                        {id}; the body
//   WQ     archive, query                                  parameters "archive", "query"
//   WI     id, archive                                     {id}; parameter "archive"
//   WD     data, archive                                   the body; parameter "archive"
//   WID    id, archive, data                               {id}; "archive"; the body
//   TQ     tableName, query                                {tableName}; parameter "query"
//   TI     tableName, id                                   {tableName}, {id}
//   TD     tableName, data                                 {tableName}; the body
//   TID    tableName, id, data                             {tableName}, {id}; the body
//   TQD    tableName, query, data                          {tableName}; "query"; the body
//   TV     tableName (any JSON value, written as text)     {tableName}
//
// Only the platform client's files include this.
#pragma once

// clang-format off
#define VANDREL_PLATFORM_PARAMS_Q const Query& query
#define VANDREL_PLATFORM_PARAMS_QB const Body& query
#define VANDREL_PLATFORM_PARAMS_I std::string_view id
#define VANDREL_PLATFORM_PARAMS_TN std::string_view typeName
#define VANDREL_PLATFORM_PARAMS_D const Body& data
#define VANDREL_PLATFORM_PARAMS_ID std::string_view id, const Body& data
#define VANDREL_PLATFORM_PARAMS_WQ bool archive, const Query& query
#define VANDREL_PLATFORM_PARAMS_WI std::string_view id, bool archive
#define VANDREL_PLATFORM_PARAMS_WD const Body& data, bool archive
#define VANDREL_PLATFORM_PARAMS_WID std::string_view id, bool archive, const Body& data
#define VANDREL_PLATFORM_PARAMS_TQ std::string_view tableName, const Query& query
#define VANDREL_PLATFORM_PARAMS_TI std::string_view tableName, std::string_view id
#define VANDREL_PLATFORM_PARAMS_TD std::string_view tableName, const Body& data
#define VANDREL_PLATFORM_PARAMS_TID std::string_view tableName, std::string_view id, const Body& data
#define VANDREL_PLATFORM_PARAMS_TQD std::string_view tableName, const Query& query, const Body& data
#define VANDREL_PLATFORM_PARAMS_TV const json::Value& tableName

// The same arguments gathered for Client::Run (fields in OperationArgs order).
#define VANDREL_PLATFORM_ARGS_Q {.query = &query}
#define VANDREL_PLATFORM_ARGS_QB {.data = &query}
#define VANDREL_PLATFORM_ARGS_I {.id = id}
#define VANDREL_PLATFORM_ARGS_TN {.type_name = typeName}
#define VANDREL_PLATFORM_ARGS_D {.data = &data}
#define VANDREL_PLATFORM_ARGS_ID {.id = id, .data = &data}
#define VANDREL_PLATFORM_ARGS_WQ {.archive = archive, .query = &query}
#define VANDREL_PLATFORM_ARGS_WI {.id = id, .archive = archive}
#define VANDREL_PLATFORM_ARGS_WD {.archive = archive, .data = &data}
#define VANDREL_PLATFORM_ARGS_WID {.id = id, .archive = archive, .data = &data}
#define VANDREL_PLATFORM_ARGS_TQ {.table_name = std::string(tableName), .query = &query}
#define VANDREL_PLATFORM_ARGS_TI {.id = id, .table_name = std::string(tableName)}
#define VANDREL_PLATFORM_ARGS_TD {.table_name = std::string(tableName), .data = &data}
#define VANDREL_PLATFORM_ARGS_TID {.id = id, .table_name = std::string(tableName), .data = &data}
#define VANDREL_PLATFORM_ARGS_TQD {.table_name = std::string(tableName), .query = &query, .data = &data}
#define VANDREL_PLATFORM_ARGS_TV {.table_name = TextForm(tableName)}
// clang-format on
