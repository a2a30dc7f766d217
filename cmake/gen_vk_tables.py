#!/usr/bin/env python3
# Generates the Vulkan registry tables of the backend (names, structure sizes,
# promotions, feature normalisation) from vk.xml, and the tables of
# vulkan_core.h (structure sizes, enumerators) that the tests check them by.
#
#   gen_vk_tables.py tables <vk.xml> <out.cpp>
#   gen_vk_tables.py test-tables <vk.xml> <vulkan_core.h> <out.h>
#
# Only what the platform-independent core header declares is covered: items of
# extensions tied to a platform, provisional or disabled extensions, and items
# of other APIs than "vulkan" are left out. Aliases are never used.

import re
import sys
import xml.etree.ElementTree as ET

API = 'vulkan'


def fail(msg):
    sys.stderr.write('gen_vk_tables: %s\n' % msg)
    sys.exit(1)


def for_api(elem):
    api = elem.get('api')
    return api is None or API in api.split(',')


class Registry:
    def __init__(self, path):
        try:
            self.root = ET.parse(path).getroot()
        except (OSError, ET.ParseError) as e:
            fail('cannot read %s: %s' % (path, e))
        self.enums = {}      # enum type -> {name: value}, primary names only
        self.types = set()   # type names the core header declares
        self.structs = {}    # struct name -> element
        self.handles = {}    # VK_OBJECT_TYPE_* -> handle type name
        self.promoted = {}   # extension name -> minor version it went to
        self.versions = {}   # feature name (VK_VERSION_1_x) -> set of type names
        self.included_exts = set()
        self._collect()

    def _ext_included(self, ext):
        if not for_api(ext):
            return False
        supported = ext.get('supported', '').split(',')
        if API not in supported:
            return False
        if ext.get('platform') or ext.get('provisional') == 'true':
            return False
        return True

    def _require_included(self, req, known):
        if not for_api(req):
            return False
        for attr in ('extension', 'feature', 'depends'):
            dep = req.get(attr)
            if not dep:
                continue
            for name in re.split(r'[,+()]', dep):
                name = name.strip()
                if name and name not in known:
                    return False
        return True

    def _add_enum(self, e, extnumber):
        extends = e.get('extends')
        if not extends or e.get('alias') or not for_api(e):
            return
        if 'bitpos' in e.attrib:
            value = 1 << int(e.get('bitpos'))
        elif 'value' in e.attrib:
            value = int(e.get('value'), 0)
        elif 'offset' in e.attrib:
            num = int(e.get('extnumber', extnumber))
            value = 1000000000 + (num - 1) * 1000 + int(e.get('offset'))
            if e.get('dir') == '-':
                value = -value
        else:
            fail('enum %s has no value' % e.get('name'))
        self._store_enum(extends, e.get('name'), value)

    def _store_enum(self, enum, name, value):
        table = self.enums.setdefault(enum, {})
        if table.get(name, value) != value:
            fail('enum %s has two values' % name)
        table[name] = value

    def _collect(self):
        root = self.root
        for block in root.findall('enums'):
            if not for_api(block):
                continue
            name = block.get('name')
            if block.get('type') not in ('enum', 'bitmask'):
                continue
            for e in block.findall('enum'):
                if e.get('alias') or not for_api(e):
                    continue
                if 'bitpos' in e.attrib:
                    value = 1 << int(e.get('bitpos'))
                else:
                    value = int(e.get('value'), 0)
                self._store_enum(name, e.get('name'), value)

        known = set()
        features = [f for f in root.findall('feature') if for_api(f)]
        for f in features:
            known.add(f.get('name'))
        exts = [x for x in root.find('extensions').findall('extension') if self._ext_included(x)]
        for x in exts:
            known.add(x.get('name'))
        self.included_exts = {x.get('name') for x in exts}

        for f in features:
            vtypes = self.versions.setdefault(f.get('name'), set())
            for req in f.findall('require'):
                if not self._require_included(req, known):
                    continue
                for e in req.findall('enum'):
                    self._add_enum(e, None)
                for t in req.findall('type'):
                    self.types.add(t.get('name'))
                    vtypes.add(t.get('name'))
        for x in exts:
            promoted = x.get('promotedto', '')
            m = re.fullmatch(r'VK_VERSION_1_(\d+)', promoted)
            if m:
                self.promoted[x.get('name')] = int(m.group(1))
            for req in x.findall('require'):
                if not self._require_included(req, known):
                    continue
                for e in req.findall('enum'):
                    self._add_enum(e, x.get('number'))
                for t in req.findall('type'):
                    self.types.add(t.get('name'))

        for t in root.find('types').findall('type'):
            if not for_api(t) or t.get('alias'):
                continue
            cat = t.get('category')
            name = t.get('name') or t.findtext('name')
            if name not in self.types:
                continue
            if cat in ('struct', 'union'):
                self.structs[name] = t
            elif cat == 'handle' and t.get('objtypeenum'):
                self.handles[t.get('objtypeenum')] = name

    def members(self, struct):
        out = []
        for m in self.structs[struct].findall('member'):
            if not for_api(m):
                continue
            out.append((m.findtext('type'), m.findtext('name'), m))
        return out

    def stype_of(self, struct):
        for typ, name, m in self.members(struct):
            if name == 'sType' and m.get('values'):
                values = m.get('values').split(',')
                if len(values) != 1:
                    fail('structure %s has several types' % struct)
                return values[0]
        return None

    def stype_map(self):
        """VK_STRUCTURE_TYPE_* -> structure name, for the covered structures."""
        stypes = self.enums.get('VkStructureType', {})
        out = {}
        for struct in self.structs:
            st = self.stype_of(struct)
            if st is None:
                continue
            if st not in stypes:
                fail('structure %s has the unknown type %s' % (struct, st))
            if st in out:
                fail('structure type %s belongs to %s and %s' % (st, out[st], struct))
            out[st] = struct
        return out


def c_string_switch(func, ctype, enum_table, fallback):
    lines = ['const char *%s(%s v)' % (func, ctype), '{', '    switch (v) {']
    for name, value in sorted(enum_table.items(), key=lambda kv: kv[1]):
        lines.append('    case %s: return "%s";' % (name, name))
    lines += ['    default: return "%s";' % fallback, '    }', '}', '']
    return lines


def bool_members(reg, struct):
    return [name for typ, name, m in reg.members(struct)
            if typ == 'VkBool32' and not m.findtext('enum')]


def gen_tables(reg, out_path):
    enums = reg.enums
    lines = [
        '// Generated from the Vulkan registry by gen_vk_tables.py; do not edit.',
        '#include <cstring>',
        '',
        '#include "vulkan/utils.h"',
        '',
    ]
    named = [
        ('vk_result_name', 'int32_t', 'VkResult', 'unknown error'),
        ('vk_format_name', 'uint32_t', 'VkFormat', 'unknown format'),
        ('vk_color_space_name', 'uint32_t', 'VkColorSpaceKHR', 'unknown color space'),
        ('vk_handle_type_name', 'uint32_t', 'VkExternalMemoryHandleTypeFlagBits',
         'unknown handle type'),
        ('vk_alpha_mode_name', 'uint32_t', 'VkCompositeAlphaFlagBitsKHR', 'unknown alpha mode'),
        ('vk_surface_transform_name', 'uint32_t', 'VkSurfaceTransformFlagBitsKHR',
         'unknown surface transform'),
    ]
    for func, ctype, enum, fallback in named:
        if not enums.get(enum):
            fail('the registry has no values of %s' % enum)
        lines += c_string_switch(func, ctype, enums[enum], fallback)

    objtypes = enums.get('VkObjectType', {})
    lines += ['const char *vk_obj_type_name(uint32_t v)', '{', '    switch (v) {']
    for name, value in sorted(objtypes.items(), key=lambda kv: kv[1]):
        if name in reg.handles:
            lines.append('    case %s: return "%s";' % (name, reg.handles[name]))
    lines += ['    default: return "unknown object";', '    }', '}', '']

    stypes = enums['VkStructureType']
    smap = reg.stype_map()
    lines += ['size_t vk_struct_size(uint32_t v)', '{', '    switch (v) {']
    for st in sorted(smap, key=lambda s: stypes[s]):
        lines.append('    case %s: return sizeof(%s);' % (st, smap[st]))
    lines += ['    default: return 0;', '    }', '}', '']

    lines += ['namespace {', '',
              'struct promoted_ext {', '    const char *name;', '    uint32_t ver;', '};', '',
              '// Sorted by strcmp for the binary search.',
              'constexpr promoted_ext promoted_exts[] = {']
    for name in sorted(reg.promoted, key=lambda s: s.encode()):
        lines.append('    {"%s", VK_MAKE_API_VERSION(0, 1, %d, 0)},' % (name, reg.promoted[name]))
    lines += ['};', '', '} // namespace', '',
              'uint32_t vk_ext_promoted_ver(const char *ext)', '{',
              '    if (!ext)', '        return 0;',
              '    size_t lo = 0, hi = sizeof(promoted_exts) / sizeof(promoted_exts[0]);',
              '    while (lo < hi) {',
              '        size_t mid = lo + (hi - lo) / 2;',
              '        int c = std::strcmp(ext, promoted_exts[mid].name);',
              '        if (c == 0)', '            return promoted_exts[mid].ver;',
              '        if (c < 0)', '            hi = mid;', '        else', '            lo = mid + 1;',
              '    }', '    return 0;', '}', '']

    lines += gen_normalize(reg, smap)
    with open(out_path, 'w') as f:
        f.write('\n'.join(lines))


def gen_normalize(reg, smap):
    struct_stype = {s: st for st, s in smap.items()}
    feature_structs = []
    for struct, t in reg.structs.items():
        ext = (t.get('structextends') or '').split(',')
        if struct == 'VkPhysicalDeviceFeatures2' or 'VkPhysicalDeviceFeatures2' in ext:
            if struct not in struct_stype:
                fail('feature structure %s has no structure type' % struct)
            feature_structs.append(struct)
    feature_structs.sort(key=lambda s: reg.enums['VkStructureType'][struct_stype[s]])

    # The core-version structures and, member by member, the structure each
    # one absorbed: the feature structure of the same core version (or of an
    # extension promoted to it) that declares a member of that name.
    cores = {}
    for minor in (1, 2, 3):
        core = 'VkPhysicalDeviceVulkan1%dFeatures' % minor
        if core not in reg.structs:
            fail('the registry has no %s' % core)
        cores[core] = minor
    absorbed = {}  # (core, member) -> absorbed structure
    core_of = {}   # absorbed structure -> core structure
    for core, minor in cores.items():
        version_types = reg.versions.get('VK_VERSION_1_%d' % minor, set())
        members = set(bool_members(reg, core))
        for s in feature_structs:
            if s in cores or s not in version_types:
                continue
            for m in bool_members(reg, s):
                if m not in members:
                    fail('%s.%s has no counterpart in %s' % (s, m, core))
                if (core, m) in absorbed:
                    fail('%s.%s is declared by %s and %s' % (core, m, absorbed[(core, m)], s))
                absorbed[(core, m)] = s
                core_of[s] = core

    def ver(core):
        return 'VK_MAKE_API_VERSION(0, 1, %d, 0)' % cores[core]

    def target(struct):
        if struct == 'VkPhysicalDeviceFeatures2':
            return 'out'
        return ('static_cast<%s *>(vk_chain_find_or_add(alloc, out, %s))'
                % (struct, struct_stype[struct]))

    lines = [
        '// The input walk switches over the %d feature structures.' % len(feature_structs),
        'void vk_features_normalize(void *alloc, const VkPhysicalDeviceFeatures2 *in,',
        '                           uint32_t api_ver, VkPhysicalDeviceFeatures2 *out)',
        '{',
        '    if (!out)', '        return;',
    ]
    for core in cores:
        m = cores[core]
        lines.append('    const bool core1%d = !api_ver || api_ver >= %s;' % (m, ver(core)))
        lines.append('    const bool ext1%d = api_ver < %s;' % (m, ver(core)))
    lines += [
        '    for (auto *s = reinterpret_cast<const VkBaseInStructure *>(in); s; s = s->pNext) {',
        '        switch (s->sType) {',
    ]
    for struct in feature_structs:
        lines.append('        case %s: {' % struct_stype[struct])
        lines.append('            auto *f = reinterpret_cast<const %s *>(s);' % struct)
        if struct == 'VkPhysicalDeviceFeatures2':
            for m in bool_members(reg, 'VkPhysicalDeviceFeatures'):
                lines.append('            if (f->features.%s)' % m)
                lines.append('                out->features.%s = VK_TRUE;' % m)
        elif struct in cores or struct in core_of:
            core = struct if struct in cores else core_of[struct]
            n = cores[core]
            for m in bool_members(reg, struct):
                ext = absorbed.get((core, m))
                lines.append('            if (f->%s) {' % m)
                lines.append('                if (core1%d)' % n)
                lines.append('                    %s->%s = VK_TRUE;' % (target(core), m))
                if ext:
                    lines.append('                if (ext1%d)' % n)
                    lines.append('                    %s->%s = VK_TRUE;' % (target(ext), m))
                lines.append('            }')
        else:
            for m in bool_members(reg, struct):
                lines.append('            if (f->%s)' % m)
                lines.append('                %s->%s = VK_TRUE;' % (target(struct), m))
        lines.append('            break;')
        lines.append('        }')
    lines += ['        default:', '            break;', '        }', '    }', '}', '']
    return lines


# The enumerations whose names the tests check against the header.
HEADER_ENUMS = ('VkResult', 'VkFormat', 'VkColorSpaceKHR', 'VkExternalMemoryHandleTypeFlagBits',
                'VkCompositeAlphaFlagBitsKHR', 'VkSurfaceTransformFlagBitsKHR', 'VkObjectType',
                'VkStructureType')


def parse_header(core_h):
    """The structures and, per enumeration of HEADER_ENUMS, the enumerators
    with a value of their own (no aliases) that the header declares outside
    the beta-extension guards."""
    try:
        text = open(core_h).read()
    except OSError as e:
        fail('cannot read %s: %s' % (core_h, e))
    structs = set()
    enums = {}
    stack = []
    beta = 0
    current = None
    for line in text.splitlines():
        s = line.strip()
        if s.startswith('#if'):
            guarded = 'VK_ENABLE_BETA_EXTENSIONS' in s
            stack.append(guarded)
            beta += guarded
            continue
        if s.startswith('#endif'):
            if stack:
                beta -= stack.pop()
            continue
        if beta:
            continue
        m = re.match(r'typedef struct (Vk\w+) \{', s)
        if m:
            structs.add(m.group(1))
            continue
        m = re.match(r'typedef enum (Vk\w+) \{', s)
        if m:
            current = m.group(1) if m.group(1) in HEADER_ENUMS else None
            if current:
                enums[current] = []
            continue
        if current:
            if s.startswith('}'):
                current = None
                continue
            m = re.match(r'(VK_\w+) = (-?(?:0x[0-9A-Fa-f]+|\d+)),?$', s)
            if m and '_MAX_ENUM' not in m.group(1):
                enums[current].append(m.group(1))
    return structs, enums


def gen_test_tables(reg, core_h, out_path):
    structs, enums = parse_header(core_h)
    for name in HEADER_ENUMS:
        if not enums.get(name):
            fail('%s declares no values of %s' % (core_h, name))
    by_stype = {}
    for t in reg.root.find('types').findall('type'):
        if t.get('category') != 'struct' or t.get('alias') or not for_api(t):
            continue
        name = t.get('name')
        for m in t.findall('member'):
            if m.findtext('name') == 'sType' and m.get('values') and for_api(m):
                for st in m.get('values').split(','):
                    by_stype.setdefault(st, []).append(name)
    lines = [
        '// Generated by gen_vk_tables.py from vulkan_core.h (and the structure',
        '// types of vk.xml); do not edit.',
        '#pragma once',
        '#include <cstddef>',
        '#include <cstdint>',
        '#include <vulkan/vulkan_core.h>',
        '',
        '// Every structure type the header declares, with the size of the',
        '// structure the header declares for it (0 when it declares none).',
        'struct vk_stype_size_case {',
        '    VkStructureType stype;',
        '    size_t size;',
        '    const char *name;',
        '};',
        '',
        'static const vk_stype_size_case vk_stype_size_cases[] = {',
    ]
    for st in enums['VkStructureType']:
        owners = [s for s in by_stype.get(st, []) if s in structs]
        if len(owners) > 1:
            fail('structure type %s belongs to %s' % (st, ', '.join(owners)))
        size = 'sizeof(%s)' % owners[0] if owners else '0'
        lines.append('    {%s, %s, "%s"},' % (st, size, st))
    lines += [
        '};',
        '',
        '// The values of the named enumerations as the header declares them.',
        'struct vk_header_enum_case {',
        '    const char *type;',
        '    int64_t value;',
        '    const char *name;',
        '};',
        '',
        'static const vk_header_enum_case vk_header_enum_cases[] = {',
    ]
    for enum in HEADER_ENUMS:
        if enum == 'VkStructureType':
            continue
        for name in enums[enum]:
            lines.append('    {"%s", (int64_t) %s, "%s"},' % (enum, name, name))
    lines += ['};', '']
    with open(out_path, 'w') as f:
        f.write('\n'.join(lines))


def main(argv):
    if len(argv) == 4 and argv[1] == 'tables':
        gen_tables(Registry(argv[2]), argv[3])
    elif len(argv) == 5 and argv[1] == 'test-tables':
        gen_test_tables(Registry(argv[2]), argv[3], argv[4])
    else:
        fail('usage: gen_vk_tables.py tables <vk.xml> <out.cpp> | '
             'test-tables <vk.xml> <vulkan_core.h> <out.h>')


if __name__ == '__main__':
    main(sys.argv)
