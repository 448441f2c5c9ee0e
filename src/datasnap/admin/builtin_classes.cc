#include "datasnap/admin/builtin_classes.h"

#include <sys/utsname.h>

#include <string>
#include <variant>

#include "datasnap/admin/admin_policy.h"
#include "datasnap/json_writer.h"
#include "datasnap/method_binder.h"
#include "datasnap/tcp/protocol.h"

namespace datasnap::admin {
namespace {

/// One cell of a table answer.
using Cell = std::variant<std::string, int64_t, bool>;

struct Column {
  std::string name;
  DbxType type;
};

/// {"table":[<descriptor>,...],"<column>":[v,...],...}: the table layout of reader results.
std::string TableJson(const std::vector<Column>& columns,
                      const std::vector<std::vector<Cell>>& rows) {
  std::string out;
  JsonWriter w(out);
  w.BeginObject().Key("table").BeginArray();
  for (size_t i = 0; i < columns.size(); ++i) {
    int size = 0, precision = 0;
    switch (columns[i].type) {
      case DbxType::kInt32:
        size = precision = policy::kInt32ColumnSize;
        break;
      case DbxType::kBoolean:
        size = precision = policy::kBooleanColumnSize;
        break;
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
  for (size_t c = 0; c < columns.size(); ++c) {
    w.Key(columns[c].name).BeginArray();
    for (const auto& row : rows) {
      const Cell& cell = row[c];
      if (const auto* s = std::get_if<std::string>(&cell)) {
        w.String(std::string_view(*s));
      } else if (const auto* i = std::get_if<int64_t>(&cell)) {
        w.Int(*i);
      } else {
        w.Bool(std::get<bool>(cell));
      }
    }
    w.EndArray();
  }
  w.EndObject();
  return out;
}

Stream Json(std::string text) { return Stream{std::move(text)}; }

void WriteMethodNames(JsonWriter& w, const ServerClass& cls) {
  w.BeginArray();
  for (const Method& m : cls.methods) w.String(std::string_view(m.method_name));
  w.EndArray();
}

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
        int64_t direction = static_cast<int64_t>(p.direction);
        rows.push_back({m.remote_name(), m.class_name, m.method_name, p.name, direction,
                        int64_t{static_cast<int>(p.type)}, int64_t{p.sub_type}, direction,
                        std::string(p.type_name.name), std::string(p.type_name.unit)});
      }
    }
  }
  return TableJson(columns, rows);
}

std::string Database() {
  std::vector<Column> columns;
  std::vector<Cell> row;
  for (const auto& c : tcp::protocol::kGetDatabaseColumns) {
    auto type = static_cast<DbxType>(c.type);
    columns.push_back({std::string(c.name), type});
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

std::string ListClasses(const MethodTable& table) {
  std::string out;
  JsonWriter w(out);
  w.BeginArray();
  for (const auto& cls : table.classes()) w.String(std::string_view(cls->name));
  w.EndArray();
  return out;
}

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
  WriteMethodNames(w, *cls);
  w.EndObject();
  return out;
}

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
  if (uname(&u) != 0) return "Linux";
  return u.sysname;
}

std::vector<ServerClass> BuiltinClasses(const MethodTable& table) {
  const MethodTable* t = &table;
  const RowFlags rest_only = policy::kRestOnly;
  const Param table_result = Result(policy::kTableResult);
  const Param list_result = Result(policy::kListResult);
  const Param describe_result = Result(policy::kDescribeResult);
  auto text = [](const rtl::Text& s) { return rtl::TextToUtf8(s); };

  ClassBuilder<void> admin{std::string(policy::kAdminClass)};
  admin
      .Add("GetPlatformName", {Result(policy::kPlatformNameResult)},
           [] { return rtl::Utf8ToText(PlatformName()); })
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

  ClassBuilder<void> metadata{std::string(policy::kMetadataClass)};
  metadata.Add(
      "GetDatabase", {table_result}, [] { return Json(Database()); }, rest_only);

  std::vector<ServerClass> classes;
  classes.push_back(std::move(admin).Build());
  classes.push_back(std::move(metadata).Build());
  return classes;
}

}  // namespace datasnap::admin
