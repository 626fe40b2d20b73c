#!/usr/bin/env python3
"""What the installed headers declare that a program links against: reads clang's JSON dump of
one translation unit of the installed headers (clang -Xclang -ast-dump=json, the third-party
headers they include taken from a precompiled header, so that only the declarations of the unit
itself are dumped) and prints every declaration made in a file under ROOT whose definition is not
in a header, one `kind<TAB>symbol<TAB>class-or-empty` line each, sorted. Selected by place alone,
whatever the name, namespace or mark:
  function        a function in any namespace or none (C linkage too)
  member          a member function, constructor, destructor or conversion
  specialization  an explicit specialization or instantiation of a function template, or a member
                  of a class template's explicit specialization
  variable        a variable declared extern, or a static data member, without its initialiser
  pure            a pure virtual function with a body: a destructor (it always has one) or one
                  whose symbol SYMBOLS-FILE lists (the symbols the library's objects define)
  typeinfo        a polymorphic class, by its qualified name in place of a symbol
  final           a polymorphic class declared final (a typeinfo line too), by its qualified name
Not selected: what is inline, constexpr, deleted or defaulted in a header, has a body in any
declaration, is implicit, of internal linkage, inside a template or an anonymous namespace. A
constructor names its complete-object symbol, or the base-object one for an abstract class (the
only one a program reaches); a destructor its complete-object symbol.
Usage: header-declarations.py ROOT[,ROOT...] SYMBOLS-FILE DUMP (a root is a folder ending in '/' or
a header)
"""
import functools
import json
import os
import sys

FUNCTION_KINDS = {"FunctionDecl", "CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl",
                  "CXXConversionDecl"}
# Declarations whose members are templates, and so not a program's link; the specializations a
# function template lists after its pattern are read apart.
TEMPLATE_KINDS = {"ClassTemplateDecl", "ClassTemplatePartialSpecializationDecl", "TypeAliasTemplateDecl",
                  "VarTemplateDecl", "VarTemplatePartialSpecializationDecl"}
BODY_KINDS = {"CompoundStmt", "CXXTryStmt"}
# Where a variable is declared rather than being a local of a function.
VARIABLE_SCOPES = {"TranslationUnitDecl", "NamespaceDecl", "LinkageSpecDecl", "CXXRecordDecl",
                   "ClassTemplateSpecializationDecl"}


def objects(path):
    """The JSON objects of one dump, written one after another."""
    with open(path) as dump:
        text = dump.read()
    decoder = json.JSONDecoder()
    at = 0
    while True:
        while at < len(text) and text[at].isspace():
            at += 1
        if at >= len(text):
            return
        obj, at = decoder.raw_decode(text, at)
        yield obj


class Scope:
    """Where a node is: its class, its qualified name's parts (None where a part cannot be
    written, as in a class template's specialization), and what keeps its declarations from a
    program's link."""

    def __init__(self, record=None, names=(), in_template=False, anonymous=False, in_body=False,
                 specialization=False, parent="TranslationUnitDecl"):
        self.record, self.names, self.in_template, self.anonymous = record, names, in_template, anonymous
        self.in_body, self.specialization, self.parent = in_body, specialization, parent

    def inner(self, **changes):
        scope = Scope(self.record, self.names, self.in_template, self.anonymous, self.in_body,
                      self.specialization, self.parent)
        for key, value in changes.items():
            setattr(scope, key, value)
        return scope

    def skipped(self):
        return self.in_template or self.anonymous or self.in_body


class Collector:
    def __init__(self, roots, defined):
        self.roots = tuple(os.path.normpath(root) + ("/" if root.endswith("/") else "") for root in roots.split(","))
        self.defined = defined
        # clang writes a location's file only where it differs from the one written before it.
        self.file = ""
        self.found = {}  # symbol or class name -> (kind, class name)
        self.final = set()  # the polymorphic classes declared final, by qualified name
        self.excluded = set()  # symbols some declaration of which is inline or has a body
        # Function templates by id: the one each redeclares, those defined in a header, and the
        # template of each instantiation found: an instantiation of a template defined in a
        # header is defined there too.
        self.previous_template = {}
        self.defined_templates = set()
        self.instantiated_from = {}

    @functools.lru_cache(maxsize=None)
    def ours(self, path):
        """Whether a file is under a root, however the include path spelled it (pkg-config's
        flags name the folders through the .pc file's own place)."""
        path = os.path.normpath(path)
        return any(path == root or path.startswith(root.rstrip("/") + "/") if root.endswith("/") else path == root
                   for root in self.roots)

    def track(self, node):
        """Follows the file through a location object, in the order clang wrote it."""
        if isinstance(node, dict):
            for key, value in node.items():
                if key == "includedFrom":
                    continue
                if key == "file":
                    self.file = value
                else:
                    self.track(value)
        elif isinstance(node, list):
            for item in node:
                self.track(item)

    def walk(self, node, scope, template=None):
        kind = node.get("kind", "")
        declared_in = None
        for key, value in node.items():
            if key == "inner":
                continue
            self.track(value)
            if key == "loc":
                declared_in = self.file
        ours = declared_in is not None and self.ours(declared_in)
        inner = node.get("inner", [])
        if ours and not scope.skipped():
            if kind in FUNCTION_KINDS:
                self.function(node, scope, inner, template)
            elif kind == "VarDecl":
                self.variable(node, scope)
            elif kind == "CXXRecordDecl":
                self.polymorphic(node, scope)
        child = scope.inner(parent=kind)
        if kind in TEMPLATE_KINDS:
            child.in_template = True
        elif kind == "NamespaceDecl":
            if "name" in node:
                child.names = scope.names + (node["name"],)
            else:
                child.anonymous = True
        elif kind in ("CXXRecordDecl", "ClassTemplateSpecializationDecl") and node.get("completeDefinition"):
            child.record = node
            if kind == "ClassTemplateSpecializationDecl":
                child.specialization = True
                child.names = scope.names + (None,)
            else:
                child.names = scope.names + (node.get("name"),)
        elif kind in FUNCTION_KINDS or kind in ("BlockDecl", "LambdaExpr"):
            child.in_body = True
        pattern_seen = False
        if kind == "FunctionTemplateDecl" and "previousDecl" in node:
            self.previous_template[node["id"]] = node["previousDecl"]
        for item in inner:
            if isinstance(item, dict) and "kind" in item:
                if kind == "FunctionTemplateDecl" and item["kind"] in FUNCTION_KINDS:
                    # The first is the template's own declaration; the others its specializations
                    # and instantiations, which a program links.
                    if not pattern_seen:
                        pattern_seen = True
                        if (item.get("inline") or item.get("constexpr") or item.get("explicitlyDefaulted")
                                or any(c.get("kind") in BODY_KINDS for c in item.get("inner", []))):
                            self.defined_templates.add(node["id"])
                        self.walk(item, child.inner(in_template=True))
                    else:
                        self.walk(item, child, template=node["id"])
                elif kind == "FunctionTemplateDecl":
                    self.walk(item, child.inner(in_template=True))
                else:
                    self.walk(item, child)
            else:
                self.track(item)

    def function(self, node, scope, inner, template):
        symbol = node.get("mangledName", "").lstrip("\x01")
        if not symbol:
            return
        has_body = any(isinstance(c, dict) and c.get("kind") in BODY_KINDS for c in inner)
        if (has_body or node.get("inline") or node.get("constexpr") or node.get("isImplicit")
                or node.get("explicitlyDeleted") or node.get("explicitlyDefaulted")
                or (node["kind"] == "FunctionDecl" and node.get("storageClass") == "static")):
            self.excluded.add(symbol)
            return
        owner = ""
        if node["kind"] != "FunctionDecl" and scope.record is not None:
            owner = scope.record.get("name", "")
            abstract = scope.record.get("definitionData", {}).get("isAbstract", False)
            if node["kind"] == "CXXConstructorDecl" and abstract:
                symbol = symbol.replace("C1E", "C2E", 1)
        if node.get("pure"):
            if node["kind"] != "CXXDestructorDecl" and symbol not in self.defined:
                return
            kind = "pure"
        elif (template is not None or scope.specialization
              or any(isinstance(c, dict) and c.get("kind") == "TemplateArgument" for c in inner)):
            kind = "specialization"
        elif node["kind"] == "FunctionDecl":
            kind = "function"
        else:
            kind = "member"
        self.found.setdefault(symbol, (kind, owner))
        if template is not None:
            self.instantiated_from.setdefault(symbol, template)

    def canonical(self, template):
        while template in self.previous_template:
            template = self.previous_template[template]
        return template

    def selected(self):
        """The declarations found, less those defined in a header after all."""
        defined = {self.canonical(template) for template in self.defined_templates}
        for symbol, template in self.instantiated_from.items():
            if self.canonical(template) in defined:
                self.excluded.add(symbol)
        return {symbol: found for symbol, found in self.found.items() if symbol not in self.excluded}

    def variable(self, node, scope):
        symbol = node.get("mangledName", "").lstrip("\x01")
        if (not symbol or scope.parent not in VARIABLE_SCOPES or node.get("inline") or node.get("constexpr")
                or "init" in node):
            if symbol:
                self.excluded.add(symbol)
            return
        member = scope.parent in ("CXXRecordDecl", "ClassTemplateSpecializationDecl")
        if node.get("storageClass") == "extern" or member:
            owner = scope.record.get("name", "") if member and scope.record is not None else ""
            self.found.setdefault(symbol, ("variable", owner))

    def polymorphic(self, node, scope):
        if not node.get("completeDefinition") or "name" not in node or None in scope.names:
            return
        if node.get("definitionData", {}).get("isPolymorphic"):
            name = "::".join(scope.names + (node["name"],))
            self.found.setdefault(name, ("typeinfo", ""))
            if any(isinstance(c, dict) and c.get("kind") == "FinalAttr" for c in node.get("inner", [])):
                self.final.add(name)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    with open(sys.argv[2]) as symbols:
        defined = set(symbols.read().split())
    collector = Collector(sys.argv[1], defined)
    for obj in objects(sys.argv[3]):
        collector.file = ""
        collector.walk(obj, Scope())
    lines = sorted([f"{kind}\t{symbol}\t{owner}" for symbol, (kind, owner) in collector.selected().items()]
                   + [f"final\t{name}\t" for name in collector.final])
    for line in lines:
        print(line)


if __name__ == "__main__":
    main()
