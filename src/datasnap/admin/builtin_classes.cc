/*
 * Builds the server classes DSAdmin and DSMetadata, through which a client can ask what the method
 * table holds. BuiltinClasses binds the working operations to small lambdas; for a listing, the
 * lambda turns its text arguments into UTF-8, a helper walks the table and writes JSON text, and
 * Json wraps that text in a Stream. Those lambdas share one pointer to the table and keep no copy,
 * so the table must stay at its address while the classes are in use. Operations that are declared
 * but not served are appended afterwards, with a handler that throws a DbxError.
 */
#include "datasnap/admin/builtin_classes.h"

#include <sys/utsname.h>

#include <string>
#include <variant>

#include "datasnap/admin/admin_policy.h"
#include "datasnap/dbx_errors.h"
#include "datasnap/json_writer.h"
#include "datasnap/method_binder.h"
#include "datasnap/tcp/protocol.h"

namespace datasnap::admin {
namespace {

/// One cell of a table answer.
using Cell = std::variant<std::string, int64_t, bool>;

// Heads one column of a table answer. The type shapes the descriptor only; how a value is written
// depends on what its Cell holds, so whoever fills the rows must keep the two in step.
struct Column {
  // Written twice: first in the descriptor, then as the key of the array of values. Two columns of
  // one name would give the object a duplicate key.
  std::string name;
  DbxType type;
};

/// {"table":[<descriptor>,...],"<column>":[v,...],...}: the table layout of reader results.
std::string TableJson(const std::vector<Column>& columns,
                      const std::vector<std::vector<Cell>>& rows) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Key("table").BeginArray();
  // One descriptor per column, in the order admin_policy.h lists. A wide string column "ClassName"
  // in second place becomes ["ClassName",<type>,1,0,0,256,255,0,false,false,0,false,false].
  for (size_t i = 0; i < columns.size(); ++i) {
    int size = 0, precision = 0;
    switch (columns[i].type) {
      case DbxType::kInt32:
        size = precision = policy::kInt32ColumnSize;
        break;
      case DbxType::kBoolean:
        size = precision = policy::kBooleanColumnSize;
        break;
      // Any type without a case of its own is described with the sizes of a string, so a new
      // column type with other sizes needs a case here.
      default:
        size = policy::kStringColumnSize;
        precision = policy::kStringColumnPrecision;
        break;
    }
    w.BeginArray()
        .String(columns[i].name)
        .Int(static_cast<int>(columns[i].type))
        .Int(static_cast<int64_t>(i))
        .Int(0)
        .Int(0)
        .Int(size)
        .Int(precision)
        .Int(0)
        .Bool(false)
        .Bool(false)
        .Int(0)
        .Bool(false)
        .Bool(false)
        .EndArray();
  }
  w.EndArray();
  // Rows come in, columns go out: the rows {"a",1} and {"b",2} under X and Y become
  // "X":["a","b"],"Y":[1,2]. Without rows each column still gets its key, with an empty array. The
  // index into the row is not checked, so every row needs a cell for each column, in column order.
  for (size_t c = 0; c < columns.size(); ++c) {
    w.Key(columns[c].name).BeginArray();
    for (const auto& row : rows) {
      const Cell& cell = row[c];
      if (const auto* s = std::get_if<std::string>(&cell)) {
        w.String(std::string_view(*s));
      } else if (const auto* i = std::get_if<int64_t>(&cell)) {
        w.Int(*i);
      } else {
        // Strings and integers are ruled out by now, so the cell holds a bool and std::get finds
        // it.
        w.Bool(std::get<bool>(cell));
      }
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

Stream Json(std::string text) { return Stream{std::move(text)}; }

// Writes a complete array, brackets included, so the writer must stand where a value is due: at
// the start of the text in ListMethods, right after the key "Methods" in DescribeClass.
void WriteMethodNames(JsonWriter& w, const ServerClass& cls) {
  w.BeginArray();
  for (const Method& m : cls.methods) w.String(std::string_view(m.method_name));
  w.EndArray();
}

// One row per class in the table's order, the built-in classes among them once they are
// registered. FindClasses answers with the same columns and the same cells; a change to one
// belongs in the other too.
std::string ServerClasses(const MethodTable& table) {
  std::vector<Column> columns = {{"PackageName", DbxType::kWideString},
                                 {"ClassName", DbxType::kWideString},
                                 {"RoleName", DbxType::kWideString},
                                 {"LifeCycle", DbxType::kWideString}};
  std::vector<std::vector<Cell>> rows;
  for (const auto& cls : table.classes()) {
    rows.push_back({std::string(policy::kPackageName), cls->name, std::string(policy::kRoleName),
                    std::string(policy::LifeCycleOf(*cls))});
  }
  return TableJson(columns, rows);
}

// Flattens the table to one row per method, grouped by class. A class without methods leaves no
// trace here, though ServerClasses still lists it. FindMethods uses the same layout.
std::string ServerMethods(const MethodTable& table) {
  std::vector<Column> columns = {{"MethodAlias", DbxType::kWideString},
                                 {"ServerClassName", DbxType::kWideString},
                                 {"MethodName", DbxType::kWideString},
                                 {"RoleName", DbxType::kWideString}};
  std::vector<std::vector<Cell>> rows;
  for (const auto& cls : table.classes()) {
    for (const Method& m : cls->methods) {
      rows.push_back(
          {m.remote_name(), m.class_name, m.method_name, std::string(policy::kRoleName)});
    }
  }
  return TableJson(columns, rows);
}

// One row per parameter, with the three cells naming the method repeated on each. A method without
// parameters still gets a single row, its parameter cells zero or empty, so that it does not
// vanish from the listing.
std::string ServerMethodParameters(const MethodTable& table) {
  std::vector<Column> columns = {{"MethodAlias", DbxType::kWideString},
                                 {"ServerClassName", DbxType::kWideString},
                                 {"MethodName", DbxType::kWideString},
                                 {"Name", DbxType::kWideString},
                                 {"ParameterDirection", DbxType::kInt32},
                                 {"DBXType", DbxType::kInt32},
                                 {"DBXSubType", DbxType::kInt32},
                                 {"DBXParameterDirection", DbxType::kInt32},
                                 {"ParameterTypeName", DbxType::kWideString},
                                 {"ParameterTypeUnit", DbxType::kWideString}};
  std::vector<std::vector<Cell>> rows;
  for (const auto& cls : table.classes()) {
    for (const Method& m : cls->methods) {
      if (m.params.empty()) {
        // Clients skip rows whose DBXType is 0 or less.
        rows.push_back({m.remote_name(), m.class_name, m.method_name, std::string(), int64_t{0},
                        int64_t{0}, int64_t{0}, int64_t{0}, std::string(), std::string()});
      }
      for (const Param& p : m.params) {
        // The direction fills two columns, ParameterDirection and DBXParameterDirection. Numbers
        // are made int64_t explicitly so that the Cell takes its integer alternative; the enum
        // goes through int first, as braces accept no narrowing.
        int64_t direction = static_cast<int64_t>(p.direction);
        rows.push_back({m.remote_name(), m.class_name, m.method_name, p.name, direction,
                        int64_t{static_cast<int>(p.type)}, int64_t{p.sub_type}, direction,
                        std::string(p.type_name.name), std::string(p.type_name.unit)});
      }
    }
  }
  return TableJson(columns, rows);
}

// Describes the database in a single row taken from the constant list kGetDatabaseColumns. Column
// and cell are appended in the same pass, which keeps them aligned.
std::string Database() {
  std::vector<Column> columns;
  std::vector<Cell> row;
  for (const auto& c : tcp::protocol::kGetDatabaseColumns) {
    auto type = static_cast<DbxType>(c.type);
    columns.push_back({std::string(c.name), type});
    // The declared type picks the field to read: text for a wide string, number for the rest,
    // where a Boolean is true for any number but 0. A further type that carries text needs its own
    // case, or its number is sent.
    switch (type) {
      case DbxType::kWideString:
        row.emplace_back(std::string(c.text));
        break;
      case DbxType::kBoolean:
        row.emplace_back(c.number != 0);
        break;
      default:
        row.emplace_back(c.number);
        break;
    }
  }
  return TableJson(columns, {row});
}

/// The classes whose package and name match the patterns. No class here belongs to a package:
/// each has the package name "".
std::vector<const ServerClass*> FoundClasses(const MethodTable& table, const std::string& package,
                                             const std::string& class_pattern) {
  std::vector<const ServerClass*> found;
  // One test settles the package for all classes, since they share the empty package name. An
  // empty pattern or "%" lets the search go on; a pattern such as "Data" matches no empty name and
  // ends it with no classes.
  if (!policy::MatchesPattern(policy::kPackageName, package)) return found;
  for (const auto& cls : table.classes()) {
    // The result borrows from the table: its pointers last only as long as the table keeps those
    // classes.
    if (policy::MatchesPattern(cls->name, class_pattern)) found.push_back(cls.get());
  }
  return found;
}

/// FindPackages: the packages the classes belong to. They belong to none, so the table is empty.
std::string Packages() { return TableJson({{"PackageName", DbxType::kWideString}}, {}); }

// With both patterns empty every class is found, and the answer equals that of ServerClasses.
std::string FindClasses(const MethodTable& table, const std::string& package,
                        const std::string& class_pattern) {
  std::vector<Column> columns = {{"PackageName", DbxType::kWideString},
                                 {"ClassName", DbxType::kWideString},
                                 {"RoleName", DbxType::kWideString},
                                 {"LifeCycle", DbxType::kWideString}};
  std::vector<std::vector<Cell>> rows;
  for (const ServerClass* cls : FoundClasses(table, package, class_pattern)) {
    rows.push_back({std::string(policy::kPackageName), cls->name, std::string(policy::kRoleName),
                    std::string(policy::LifeCycleOf(*cls))});
  }
  return TableJson(columns, rows);
}

// Narrows in two stages, first the classes, then the methods of each class found. With an empty
// package, "DS*" and "get%", DSAdmin.GetServerClasses and DSMetadata.GetDatabase are in the answer
// and DSAdmin.ListClasses is not.
std::string FindMethods(const MethodTable& table, const std::string& package,
                        const std::string& class_pattern, const std::string& method_pattern) {
  std::vector<Column> columns = {{"MethodAlias", DbxType::kWideString},
                                 {"ServerClassName", DbxType::kWideString},
                                 {"MethodName", DbxType::kWideString},
                                 {"RoleName", DbxType::kWideString}};
  std::vector<std::vector<Cell>> rows;
  for (const ServerClass* cls : FoundClasses(table, package, class_pattern)) {
    for (const Method& m : cls->methods) {
      // The pattern is held against the bare method name, not the remote name that goes into
      // MethodAlias.
      if (!policy::MatchesPattern(m.method_name, method_pattern)) continue;
      rows.push_back(
          {m.remote_name(), m.class_name, m.method_name, std::string(policy::kRoleName)});
    }
  }
  return TableJson(columns, rows);
}

/// A row a DSAdmin proxy offers that this server answers only with the error saying it is not
/// supported, and `why`. It declares the proxy's parameters, so listings describe it truly, and
/// is offered over every transport.
Method NotSupported(std::string method_name, std::vector<Param> params, std::string_view why) {
  Method m;
  m.class_name = std::string(policy::kAdminClass);
  m.method_name = std::move(method_name);
  m.params = std::move(params);
  m.offered_over_tcp = policy::kEveryTransport.offered_over_tcp;
  // The handler throws at once and waits for nothing.
  m.may_block = false;
  // Built once, here, and after the names are set, because the message opens with the method's
  // remote name.
  std::string text = m.remote_name();
  text += policy::kNotSupportedMiddle;
  text += why;
  // The handler holds its own copy of the text, so it does not depend on `m` or on the view `why`.
  // It looks at neither instance nor arguments: any call ends in the same error.
  m.invoke = [text](void*, std::vector<Value>&) {
    throw DbxError(policy::kNotSupportedCode, text);
  };
  return m;
}

std::string ListClasses(const MethodTable& table) {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  for (const auto& cls : table.classes()) w.String(std::string_view(cls->name));
  w.EndArray();
  return out;
}

// An unknown class and a class without methods both answer "[]"; DescribeClass tells them apart,
// with "null" for the unknown one.
std::string ListMethods(const MethodTable& table, const std::string& class_name) {
  const ServerClass* cls = table.FindClass(class_name);
  if (!cls) return "[]";
  std::string out;
  JsonWriter w(out);
  WriteMethodNames(w, *cls);
  return out;
}

std::string DescribeClass(const MethodTable& table, const std::string& class_name) {
  const ServerClass* cls = table.FindClass(class_name);
  if (!cls) return "null";
  std::string out;
  JsonWriter w(out);
  w.BeginObject()
      .Key("ClassName")
      .String(std::string_view(cls->name))
      .Key("LifeCycle")
      .String(policy::LifeCycleOf(*cls))
      .Key("RoleName")
      .String(policy::kRoleName)
      .Key("Methods");
  // Has to follow the key "Methods" directly, because it supplies that key's value.
  WriteMethodNames(w, *cls);
  w.EndObject();
  return out;
}

// Looks the method up by its remote name, so a bare method name is no substitute for it. An
// unknown name answers the JSON value null rather than an error.
std::string DescribeMethod(const MethodTable& table, const std::string& remote_name) {
  const Method* m = table.Find(remote_name);
  if (!m) return "null";
  std::string out;
  JsonWriter w(out);
  w.BeginObject()
      .Key("MethodAlias")
      .String(std::string_view(m->remote_name()))
      .Key("ServerClassName")
      .String(std::string_view(m->class_name))
      .Key("MethodName")
      .String(std::string_view(m->method_name))
      .Key("RoleName")
      .String(policy::kRoleName)
      .Key("Parameters")
      .BeginArray();
  // A method without parameters gives an empty array here, with no placeholder like the one in
  // ServerMethodParameters. The unit of the type is left out; only its name is written.
  for (const Param& p : m->params) {
    w.BeginObject()
        .Key("Name")
        .String(std::string_view(p.name))
        .Key("DBXType")
        .Int(static_cast<int>(p.type))
        .Key("DBXSubType")
        .Int(p.sub_type)
        .Key("Direction")
        .Int(static_cast<int>(p.direction))
        .Key("TypeName")
        .String(p.type_name.name)
        .EndObject();
  }
  w.EndArray().EndObject();
  return out;
}

}  // namespace

std::string PlatformName() {
  utsname u{};
  // A failing uname leaves nothing to report, so a fixed name stands in and callers always get a
  // name, never an error.
  if (uname(&u) != 0) return "Linux";
  return u.sysname;
}

std::vector<ServerClass> BuiltinClasses(const MethodTable& table) {
  // Captured by the lambdas below and followed at call time. Classes registered after these are
  // therefore listed as well, without building anything anew.
  const MethodTable* t = &table;
  const RowFlags rest_only = policy::kRestOnly;
  const Param table_result = Result(policy::kTableResult);
  const Param list_result = Result(policy::kListResult);
  const Param describe_result = Result(policy::kDescribeResult);
  auto text = [](const rtl::Text& s) { return rtl::TextToUtf8(s); };

  const Param text_result = Result(declared::kString);
  const Param bool_result = Result(declared::kBoolean);
  const Param string_in = In("", declared::kString);
  // Takes the parameter by value, so one unnamed template such as string_in can be given a
  // different name in each list.
  auto named = [](Param p, std::string name) {
    p.name = std::move(name);
    return p;
  };

  // Each list must agree with its lambda: one In per argument, in the same order, and the result
  // last. FindMethods, for instance, declares three strings and a table result for a lambda of
  // three texts. An operation added here that returns a table or JSON should pass rest_only.
  ClassBuilder<void> admin{std::string(policy::kAdminClass)};
  admin
      .Add("GetPlatformName", {Result(policy::kPlatformNameResult)},
           [] { return rtl::Utf8ToText(PlatformName()); })
      .Add(
          "GetDSServerName", {text_result}, [] { return rtl::Utf8ToText(policy::kServerName); },
          policy::kEveryTransport)
      .Add(
          "ClearResources", {bool_result}, [] { return policy::kClearResourcesResult; },
          policy::kEveryTransport)
      .Add(
          "FindPackages", {table_result}, [] { return Json(Packages()); }, rest_only)
      .Add(
          "FindClasses",
          {named(string_in, "PackageName"), named(string_in, "ClassPattern"), table_result},
          [t, text](const rtl::Text& package, const rtl::Text& classes) {
            return Json(FindClasses(*t, text(package), text(classes)));
          },
          rest_only)
      .Add(
          "FindMethods",
          {named(string_in, "PackageName"), named(string_in, "ClassPattern"),
           named(string_in, "MethodPattern"), table_result},
          [t, text](const rtl::Text& package, const rtl::Text& classes, const rtl::Text& methods) {
            return Json(FindMethods(*t, text(package), text(classes), text(methods)));
          },
          rest_only)
      .Add(
          "GetServerClasses", {table_result}, [t] { return Json(ServerClasses(*t)); }, rest_only)
      .Add(
          "GetServerMethods", {table_result}, [t] { return Json(ServerMethods(*t)); }, rest_only)
      .Add(
          "GetServerMethodParameters", {table_result},
          [t] { return Json(ServerMethodParameters(*t)); }, rest_only)
      .Add(
          "ListClasses", {list_result}, [t] { return Json(ListClasses(*t)); }, rest_only)
      .Add(
          "ListMethods", {In("ClassName", policy::kNameArgument), list_result},
          [t, text](const rtl::Text& name) { return Json(ListMethods(*t, text(name))); }, rest_only)
      .Add(
          "DescribeClass", {In("ClassName", policy::kNameArgument), describe_result},
          [t, text](const rtl::Text& name) { return Json(DescribeClass(*t, text(name))); },
          rest_only)
      .Add(
          "DescribeMethod", {In("ServerMethodName", policy::kNameArgument), describe_result},
          [t, text](const rtl::Text& name) { return Json(DescribeMethod(*t, text(name))); },
          rest_only);

  // Needs no table pointer: its one operation answers from constants.
  ClassBuilder<void> metadata{std::string(policy::kMetadataClass)};
  metadata.Add(
      "GetDatabase", {table_result}, [] { return Json(Database()); }, rest_only);

  const Param reader_in = In("", declared::kDbxReader);
  const Param json_in = In("", policy::kJsonValue);
  const Param object_in = In("", policy::kObject);
  const Param json_result = Result(policy::kJsonValue);
  // Built before the unsupported operations are added, since those are finished Method rows and
  // bypass the builder. They come after the working ones in every listing.
  ServerClass admin_class = std::move(admin).Build();
  // Works on admin_class by reference, so all calls must come before admin_class is moved into the
  // result.
  auto unsupported = [&](std::string name, std::vector<Param> params, std::string_view why) {
    admin_class.methods.push_back(NotSupported(std::move(name), std::move(params), why));
  };
  for (const char* name :
       {"CreateServerClasses", "DropServerClasses", "CreateServerMethods", "DropServerMethods"}) {
    // The name decides what the reader parameter is called: "DropServerClasses" contains "Classes"
    // and gets ClassReader, "DropServerMethods" does not and gets MethodReader.
    const bool classes = std::string_view(name).find("Classes") != std::string_view::npos;
    unsupported(name, {named(reader_in, classes ? "ClassReader" : "MethodReader"), bool_result},
                policy::kFixedMethodTable);
  }
  unsupported("GetDatabaseConnectionProperties", {table_result}, policy::kNoConnectionProperties);
  const std::string_view no_channels = policy::kNoCallbackChannels;
  // From here on the lists matter only to listings, as the handler ignores what it is passed.
  // Their order is still visible to clients, with the result at the end.
  unsupported("ConsumeClientChannel",
              {named(string_in, "ChannelName"), named(string_in, "ClientManagerId"),
               named(string_in, "CallbackId"), named(string_in, "ChannelNames"),
               named(json_in, "ResponseData"), json_result},
              no_channels);
  // The parameters of ConsumeClientChannel with Timeout put in before ResponseData.
  unsupported("ConsumeClientChannelTimeout",
              {named(string_in, "ChannelName"), named(string_in, "ClientManagerId"),
               named(string_in, "CallbackId"), named(string_in, "ChannelNames"),
               In("Timeout", declared::kInteger), named(json_in, "ResponseData"), json_result},
              no_channels);
  unsupported("CloseClientChannel", {named(string_in, "ChannelId"), bool_result}, no_channels);
  unsupported("RegisterClientCallbackServer",
              {named(string_in, "ChannelId"), named(string_in, "CallbackId"),
               named(string_in, "ChannelNames"), bool_result},
              no_channels);
  unsupported("UnregisterClientCallback",
              {named(string_in, "ChannelId"), named(string_in, "CallbackId"), bool_result},
              no_channels);
  unsupported("BroadcastToChannel",
              {named(string_in, "ChannelName"), named(json_in, "Msg"), bool_result}, no_channels);
  unsupported("BroadcastObjectToChannel",
              {named(string_in, "ChannelName"), named(object_in, "Msg"), bool_result}, no_channels);
  // Response is an output besides the Boolean result, so it is declared with Out and stands just
  // before the result.
  unsupported("NotifyCallback",
              {named(string_in, "ClientId"), named(string_in, "CallbackId"), named(json_in, "Msg"),
               Out("Response", policy::kJsonValue), bool_result},
              no_channels);
  unsupported("NotifyObject",
              {named(string_in, "ClientId"), named(string_in, "CallbackId"),
               named(object_in, "Msg"), Out("Response", policy::kObject), bool_result},
              no_channels);

  // DSAdmin goes first, then DSMetadata. Both are moved in; a braced list would copy them.
  std::vector<ServerClass> classes;
  classes.push_back(std::move(admin_class));
  classes.push_back(std::move(metadata).Build());
  return classes;
}

}  // namespace datasnap::admin
