// The template engine. Three stages: a lexer that knows delimiters, trim
// markers and comments; a recursive-descent parser that checks functions and
// variables while it builds the tree; and a tree walker that streams into the
// output. Error texts, line numbers and token look-ahead follow the notation's
// reference engine closely, since configuration authors see those texts.
//
// Internally parse and execution errors are thrown and caught at the two entry
// points; nothing escapes them.
#include "tmpl.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <charconv>
#include <locale.h>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Limits that keep hostile or broken templates from exhausting the stack,
// memory or time. Real configuration templates stay far below all of them.
constexpr int kMaxParseDepth = 1000;      // nested parentheses and blocks
// Counted by Deeper objects, which are held by pipelines, by if, with and range, and by template
// calls. A template that calls itself directly keeps one level per call, because the level of its
// argument pipeline is given back before the body is walked.
constexpr int kMaxExecDepth = 1500;       // nesting during execution, incl. template calls
// Counted by step(), once for each node walked and once for each command evaluated. This is what
// ends a loop such as a range over a huge number whose body prints nothing.
constexpr uint64_t kMaxSteps = 10000000;  // nodes evaluated in one execution
// 16 << 20 is 16777216. Text written to the output is charged, and so is the string result of a
// function, so the output of a printf that is then printed counts twice.
constexpr uint64_t kMaxBytes = 16 << 20;  // bytes produced or compared in one execution

// ---------------------------------------------------------------------------
// Unicode classification (tables generated from the Unicode character database;
// ASCII is handled in code).

static const uint32_t kLetters[][2] = {
    {0xAA, 0xAA}, {0xB5, 0xB5}, {0xBA, 0xBA}, {0xC0, 0xD6}, {0xD8, 0xF6}, {0xF8, 0x2C1},
    {0x2C6, 0x2D1}, {0x2E0, 0x2E4}, {0x2EC, 0x2EC}, {0x2EE, 0x2EE}, {0x370, 0x374}, {0x376, 0x377},
    {0x37A, 0x37D}, {0x37F, 0x37F}, {0x386, 0x386}, {0x388, 0x38A}, {0x38C, 0x38C}, {0x38E, 0x3A1},
    {0x3A3, 0x3F5}, {0x3F7, 0x481}, {0x48A, 0x52F}, {0x531, 0x556}, {0x559, 0x559}, {0x560, 0x588},
    {0x5D0, 0x5EA}, {0x5EF, 0x5F2}, {0x620, 0x64A}, {0x66E, 0x66F}, {0x671, 0x6D3}, {0x6D5, 0x6D5},
    {0x6E5, 0x6E6}, {0x6EE, 0x6EF}, {0x6FA, 0x6FC}, {0x6FF, 0x6FF}, {0x710, 0x710}, {0x712, 0x72F},
    {0x74D, 0x7A5}, {0x7B1, 0x7B1}, {0x7CA, 0x7EA}, {0x7F4, 0x7F5}, {0x7FA, 0x7FA}, {0x800, 0x815},
    {0x81A, 0x81A}, {0x824, 0x824}, {0x828, 0x828}, {0x840, 0x858}, {0x860, 0x86A}, {0x870, 0x887},
    {0x889, 0x88E}, {0x8A0, 0x8C9}, {0x904, 0x939}, {0x93D, 0x93D}, {0x950, 0x950}, {0x958, 0x961},
    {0x971, 0x980}, {0x985, 0x98C}, {0x98F, 0x990}, {0x993, 0x9A8}, {0x9AA, 0x9B0}, {0x9B2, 0x9B2},
    {0x9B6, 0x9B9}, {0x9BD, 0x9BD}, {0x9CE, 0x9CE}, {0x9DC, 0x9DD}, {0x9DF, 0x9E1}, {0x9F0, 0x9F1},
    {0x9FC, 0x9FC}, {0xA05, 0xA0A}, {0xA0F, 0xA10}, {0xA13, 0xA28}, {0xA2A, 0xA30}, {0xA32, 0xA33},
    {0xA35, 0xA36}, {0xA38, 0xA39}, {0xA59, 0xA5C}, {0xA5E, 0xA5E}, {0xA72, 0xA74}, {0xA85, 0xA8D},
    {0xA8F, 0xA91}, {0xA93, 0xAA8}, {0xAAA, 0xAB0}, {0xAB2, 0xAB3}, {0xAB5, 0xAB9}, {0xABD, 0xABD},
    {0xAD0, 0xAD0}, {0xAE0, 0xAE1}, {0xAF9, 0xAF9}, {0xB05, 0xB0C}, {0xB0F, 0xB10}, {0xB13, 0xB28},
    {0xB2A, 0xB30}, {0xB32, 0xB33}, {0xB35, 0xB39}, {0xB3D, 0xB3D}, {0xB5C, 0xB5D}, {0xB5F, 0xB61},
    {0xB71, 0xB71}, {0xB83, 0xB83}, {0xB85, 0xB8A}, {0xB8E, 0xB90}, {0xB92, 0xB95}, {0xB99, 0xB9A},
    {0xB9C, 0xB9C}, {0xB9E, 0xB9F}, {0xBA3, 0xBA4}, {0xBA8, 0xBAA}, {0xBAE, 0xBB9}, {0xBD0, 0xBD0},
    {0xC05, 0xC0C}, {0xC0E, 0xC10}, {0xC12, 0xC28}, {0xC2A, 0xC39}, {0xC3D, 0xC3D}, {0xC58, 0xC5A},
    {0xC5D, 0xC5D}, {0xC60, 0xC61}, {0xC80, 0xC80}, {0xC85, 0xC8C}, {0xC8E, 0xC90}, {0xC92, 0xCA8},
    {0xCAA, 0xCB3}, {0xCB5, 0xCB9}, {0xCBD, 0xCBD}, {0xCDD, 0xCDE}, {0xCE0, 0xCE1}, {0xCF1, 0xCF2},
    {0xD04, 0xD0C}, {0xD0E, 0xD10}, {0xD12, 0xD3A}, {0xD3D, 0xD3D}, {0xD4E, 0xD4E}, {0xD54, 0xD56},
    {0xD5F, 0xD61}, {0xD7A, 0xD7F}, {0xD85, 0xD96}, {0xD9A, 0xDB1}, {0xDB3, 0xDBB}, {0xDBD, 0xDBD},
    {0xDC0, 0xDC6}, {0xE01, 0xE30}, {0xE32, 0xE33}, {0xE40, 0xE46}, {0xE81, 0xE82}, {0xE84, 0xE84},
    {0xE86, 0xE8A}, {0xE8C, 0xEA3}, {0xEA5, 0xEA5}, {0xEA7, 0xEB0}, {0xEB2, 0xEB3}, {0xEBD, 0xEBD},
    {0xEC0, 0xEC4}, {0xEC6, 0xEC6}, {0xEDC, 0xEDF}, {0xF00, 0xF00}, {0xF40, 0xF47}, {0xF49, 0xF6C},
    {0xF88, 0xF8C}, {0x1000, 0x102A}, {0x103F, 0x103F}, {0x1050, 0x1055}, {0x105A, 0x105D},
    {0x1061, 0x1061}, {0x1065, 0x1066}, {0x106E, 0x1070}, {0x1075, 0x1081}, {0x108E, 0x108E},
    {0x10A0, 0x10C5}, {0x10C7, 0x10C7}, {0x10CD, 0x10CD}, {0x10D0, 0x10FA}, {0x10FC, 0x1248},
    {0x124A, 0x124D}, {0x1250, 0x1256}, {0x1258, 0x1258}, {0x125A, 0x125D}, {0x1260, 0x1288},
    {0x128A, 0x128D}, {0x1290, 0x12B0}, {0x12B2, 0x12B5}, {0x12B8, 0x12BE}, {0x12C0, 0x12C0},
    {0x12C2, 0x12C5}, {0x12C8, 0x12D6}, {0x12D8, 0x1310}, {0x1312, 0x1315}, {0x1318, 0x135A},
    {0x1380, 0x138F}, {0x13A0, 0x13F5}, {0x13F8, 0x13FD}, {0x1401, 0x166C}, {0x166F, 0x167F},
    {0x1681, 0x169A}, {0x16A0, 0x16EA}, {0x16F1, 0x16F8}, {0x1700, 0x1711}, {0x171F, 0x1731},
    {0x1740, 0x1751}, {0x1760, 0x176C}, {0x176E, 0x1770}, {0x1780, 0x17B3}, {0x17D7, 0x17D7},
    {0x17DC, 0x17DC}, {0x1820, 0x1878}, {0x1880, 0x1884}, {0x1887, 0x18A8}, {0x18AA, 0x18AA},
    {0x18B0, 0x18F5}, {0x1900, 0x191E}, {0x1950, 0x196D}, {0x1970, 0x1974}, {0x1980, 0x19AB},
    {0x19B0, 0x19C9}, {0x1A00, 0x1A16}, {0x1A20, 0x1A54}, {0x1AA7, 0x1AA7}, {0x1B05, 0x1B33},
    {0x1B45, 0x1B4C}, {0x1B83, 0x1BA0}, {0x1BAE, 0x1BAF}, {0x1BBA, 0x1BE5}, {0x1C00, 0x1C23},
    {0x1C4D, 0x1C4F}, {0x1C5A, 0x1C7D}, {0x1C80, 0x1C88}, {0x1C90, 0x1CBA}, {0x1CBD, 0x1CBF},
    {0x1CE9, 0x1CEC}, {0x1CEE, 0x1CF3}, {0x1CF5, 0x1CF6}, {0x1CFA, 0x1CFA}, {0x1D00, 0x1DBF},
    {0x1E00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D}, {0x1F50, 0x1F57},
    {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4},
    {0x1FB6, 0x1FBC}, {0x1FBE, 0x1FBE}, {0x1FC2, 0x1FC4}, {0x1FC6, 0x1FCC}, {0x1FD0, 0x1FD3},
    {0x1FD6, 0x1FDB}, {0x1FE0, 0x1FEC}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFC}, {0x2071, 0x2071},
    {0x207F, 0x207F}, {0x2090, 0x209C}, {0x2102, 0x2102}, {0x2107, 0x2107}, {0x210A, 0x2113},
    {0x2115, 0x2115}, {0x2119, 0x211D}, {0x2124, 0x2124}, {0x2126, 0x2126}, {0x2128, 0x2128},
    {0x212A, 0x212D}, {0x212F, 0x2139}, {0x213C, 0x213F}, {0x2145, 0x2149}, {0x214E, 0x214E},
    {0x2183, 0x2184}, {0x2C00, 0x2CE4}, {0x2CEB, 0x2CEE}, {0x2CF2, 0x2CF3}, {0x2D00, 0x2D25},
    {0x2D27, 0x2D27}, {0x2D2D, 0x2D2D}, {0x2D30, 0x2D67}, {0x2D6F, 0x2D6F}, {0x2D80, 0x2D96},
    {0x2DA0, 0x2DA6}, {0x2DA8, 0x2DAE}, {0x2DB0, 0x2DB6}, {0x2DB8, 0x2DBE}, {0x2DC0, 0x2DC6},
    {0x2DC8, 0x2DCE}, {0x2DD0, 0x2DD6}, {0x2DD8, 0x2DDE}, {0x2E2F, 0x2E2F}, {0x3005, 0x3006},
    {0x3031, 0x3035}, {0x303B, 0x303C}, {0x3041, 0x3096}, {0x309D, 0x309F}, {0x30A1, 0x30FA},
    {0x30FC, 0x30FF}, {0x3105, 0x312F}, {0x3131, 0x318E}, {0x31A0, 0x31BF}, {0x31F0, 0x31FF},
    {0x3400, 0x4DBF}, {0x4E00, 0xA48C}, {0xA4D0, 0xA4FD}, {0xA500, 0xA60C}, {0xA610, 0xA61F},
    {0xA62A, 0xA62B}, {0xA640, 0xA66E}, {0xA67F, 0xA69D}, {0xA6A0, 0xA6E5}, {0xA717, 0xA71F},
    {0xA722, 0xA788}, {0xA78B, 0xA7CA}, {0xA7D0, 0xA7D1}, {0xA7D3, 0xA7D3}, {0xA7D5, 0xA7D9},
    {0xA7F2, 0xA801}, {0xA803, 0xA805}, {0xA807, 0xA80A}, {0xA80C, 0xA822}, {0xA840, 0xA873},
    {0xA882, 0xA8B3}, {0xA8F2, 0xA8F7}, {0xA8FB, 0xA8FB}, {0xA8FD, 0xA8FE}, {0xA90A, 0xA925},
    {0xA930, 0xA946}, {0xA960, 0xA97C}, {0xA984, 0xA9B2}, {0xA9CF, 0xA9CF}, {0xA9E0, 0xA9E4},
    {0xA9E6, 0xA9EF}, {0xA9FA, 0xA9FE}, {0xAA00, 0xAA28}, {0xAA40, 0xAA42}, {0xAA44, 0xAA4B},
    {0xAA60, 0xAA76}, {0xAA7A, 0xAA7A}, {0xAA7E, 0xAAAF}, {0xAAB1, 0xAAB1}, {0xAAB5, 0xAAB6},
    {0xAAB9, 0xAABD}, {0xAAC0, 0xAAC0}, {0xAAC2, 0xAAC2}, {0xAADB, 0xAADD}, {0xAAE0, 0xAAEA},
    {0xAAF2, 0xAAF4}, {0xAB01, 0xAB06}, {0xAB09, 0xAB0E}, {0xAB11, 0xAB16}, {0xAB20, 0xAB26},
    {0xAB28, 0xAB2E}, {0xAB30, 0xAB5A}, {0xAB5C, 0xAB69}, {0xAB70, 0xABE2}, {0xAC00, 0xD7A3},
    {0xD7B0, 0xD7C6}, {0xD7CB, 0xD7FB}, {0xF900, 0xFA6D}, {0xFA70, 0xFAD9}, {0xFB00, 0xFB06},
    {0xFB13, 0xFB17}, {0xFB1D, 0xFB1D}, {0xFB1F, 0xFB28}, {0xFB2A, 0xFB36}, {0xFB38, 0xFB3C},
    {0xFB3E, 0xFB3E}, {0xFB40, 0xFB41}, {0xFB43, 0xFB44}, {0xFB46, 0xFBB1}, {0xFBD3, 0xFD3D},
    {0xFD50, 0xFD8F}, {0xFD92, 0xFDC7}, {0xFDF0, 0xFDFB}, {0xFE70, 0xFE74}, {0xFE76, 0xFEFC},
    {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0xFF66, 0xFFBE}, {0xFFC2, 0xFFC7}, {0xFFCA, 0xFFCF},
    {0xFFD2, 0xFFD7}, {0xFFDA, 0xFFDC}, {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A},
    {0x1003C, 0x1003D}, {0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA},
    {0x10280, 0x1029C}, {0x102A0, 0x102D0}, {0x10300, 0x1031F}, {0x1032D, 0x10340},
    {0x10342, 0x10349}, {0x10350, 0x10375}, {0x10380, 0x1039D}, {0x103A0, 0x103C3},
    {0x103C8, 0x103CF}, {0x10400, 0x1049D}, {0x104B0, 0x104D3}, {0x104D8, 0x104FB},
    {0x10500, 0x10527}, {0x10530, 0x10563}, {0x10570, 0x1057A}, {0x1057C, 0x1058A},
    {0x1058C, 0x10592}, {0x10594, 0x10595}, {0x10597, 0x105A1}, {0x105A3, 0x105B1},
    {0x105B3, 0x105B9}, {0x105BB, 0x105BC}, {0x10600, 0x10736}, {0x10740, 0x10755},
    {0x10760, 0x10767}, {0x10780, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA},
    {0x10800, 0x10805}, {0x10808, 0x10808}, {0x1080A, 0x10835}, {0x10837, 0x10838},
    {0x1083C, 0x1083C}, {0x1083F, 0x10855}, {0x10860, 0x10876}, {0x10880, 0x1089E},
    {0x108E0, 0x108F2}, {0x108F4, 0x108F5}, {0x10900, 0x10915}, {0x10920, 0x10939},
    {0x10980, 0x109B7}, {0x109BE, 0x109BF}, {0x10A00, 0x10A00}, {0x10A10, 0x10A13},
    {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A60, 0x10A7C}, {0x10A80, 0x10A9C},
    {0x10AC0, 0x10AC7}, {0x10AC9, 0x10AE4}, {0x10B00, 0x10B35}, {0x10B40, 0x10B55},
    {0x10B60, 0x10B72}, {0x10B80, 0x10B91}, {0x10C00, 0x10C48}, {0x10C80, 0x10CB2},
    {0x10CC0, 0x10CF2}, {0x10D00, 0x10D23}, {0x10E80, 0x10EA9}, {0x10EB0, 0x10EB1},
    {0x10F00, 0x10F1C}, {0x10F27, 0x10F27}, {0x10F30, 0x10F45}, {0x10F70, 0x10F81},
    {0x10FB0, 0x10FC4}, {0x10FE0, 0x10FF6}, {0x11003, 0x11037}, {0x11071, 0x11072},
    {0x11075, 0x11075}, {0x11083, 0x110AF}, {0x110D0, 0x110E8}, {0x11103, 0x11126},
    {0x11144, 0x11144}, {0x11147, 0x11147}, {0x11150, 0x11172}, {0x11176, 0x11176},
    {0x11183, 0x111B2}, {0x111C1, 0x111C4}, {0x111DA, 0x111DA}, {0x111DC, 0x111DC},
    {0x11200, 0x11211}, {0x11213, 0x1122B}, {0x11280, 0x11286}, {0x11288, 0x11288},
    {0x1128A, 0x1128D}, {0x1128F, 0x1129D}, {0x1129F, 0x112A8}, {0x112B0, 0x112DE},
    {0x11305, 0x1130C}, {0x1130F, 0x11310}, {0x11313, 0x11328}, {0x1132A, 0x11330},
    {0x11332, 0x11333}, {0x11335, 0x11339}, {0x1133D, 0x1133D}, {0x11350, 0x11350},
    {0x1135D, 0x11361}, {0x11400, 0x11434}, {0x11447, 0x1144A}, {0x1145F, 0x11461},
    {0x11480, 0x114AF}, {0x114C4, 0x114C5}, {0x114C7, 0x114C7}, {0x11580, 0x115AE},
    {0x115D8, 0x115DB}, {0x11600, 0x1162F}, {0x11644, 0x11644}, {0x11680, 0x116AA},
    {0x116B8, 0x116B8}, {0x11700, 0x1171A}, {0x11740, 0x11746}, {0x11800, 0x1182B},
    {0x118A0, 0x118DF}, {0x118FF, 0x11906}, {0x11909, 0x11909}, {0x1190C, 0x11913},
    {0x11915, 0x11916}, {0x11918, 0x1192F}, {0x1193F, 0x1193F}, {0x11941, 0x11941},
    {0x119A0, 0x119A7}, {0x119AA, 0x119D0}, {0x119E1, 0x119E1}, {0x119E3, 0x119E3},
    {0x11A00, 0x11A00}, {0x11A0B, 0x11A32}, {0x11A3A, 0x11A3A}, {0x11A50, 0x11A50},
    {0x11A5C, 0x11A89}, {0x11A9D, 0x11A9D}, {0x11AB0, 0x11AF8}, {0x11C00, 0x11C08},
    {0x11C0A, 0x11C2E}, {0x11C40, 0x11C40}, {0x11C72, 0x11C8F}, {0x11D00, 0x11D06},
    {0x11D08, 0x11D09}, {0x11D0B, 0x11D30}, {0x11D46, 0x11D46}, {0x11D60, 0x11D65},
    {0x11D67, 0x11D68}, {0x11D6A, 0x11D89}, {0x11D98, 0x11D98}, {0x11EE0, 0x11EF2},
    {0x11FB0, 0x11FB0}, {0x12000, 0x12399}, {0x12480, 0x12543}, {0x12F90, 0x12FF0},
    {0x13000, 0x1342E}, {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E},
    {0x16A70, 0x16ABE}, {0x16AD0, 0x16AED}, {0x16B00, 0x16B2F}, {0x16B40, 0x16B43},
    {0x16B63, 0x16B77}, {0x16B7D, 0x16B8F}, {0x16E40, 0x16E7F}, {0x16F00, 0x16F4A},
    {0x16F50, 0x16F50}, {0x16F93, 0x16F9F}, {0x16FE0, 0x16FE1}, {0x16FE3, 0x16FE3},
    {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3},
    {0x1AFF5, 0x1AFFB}, {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B150, 0x1B152},
    {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A}, {0x1BC70, 0x1BC7C},
    {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99}, {0x1D400, 0x1D454}, {0x1D456, 0x1D49C},
    {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2}, {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC},
    {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB}, {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505},
    {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514}, {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539},
    {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544}, {0x1D546, 0x1D546}, {0x1D54A, 0x1D550},
    {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D6C0}, {0x1D6C2, 0x1D6DA}, {0x1D6DC, 0x1D6FA},
    {0x1D6FC, 0x1D714}, {0x1D716, 0x1D734}, {0x1D736, 0x1D74E}, {0x1D750, 0x1D76E},
    {0x1D770, 0x1D788}, {0x1D78A, 0x1D7A8}, {0x1D7AA, 0x1D7C2}, {0x1D7C4, 0x1D7CB},
    {0x1DF00, 0x1DF1E}, {0x1E100, 0x1E12C}, {0x1E137, 0x1E13D}, {0x1E14E, 0x1E14E},
    {0x1E290, 0x1E2AD}, {0x1E2C0, 0x1E2EB}, {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB},
    {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE}, {0x1E800, 0x1E8C4}, {0x1E900, 0x1E943},
    {0x1E94B, 0x1E94B}, {0x1EE00, 0x1EE03}, {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22},
    {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27}, {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37},
    {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B}, {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47},
    {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B}, {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52},
    {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57}, {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B},
    {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F}, {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64},
    {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72}, {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C},
    {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89}, {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3},
    {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B738},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A},
};
// Ranges with both ends included, in ascending order as in_table needs them. ASCII digits are
// missing on purpose, since is_digit answers for them before it looks here.
static const uint32_t kDigits[][2] = {
    {0x660, 0x669}, {0x6F0, 0x6F9}, {0x7C0, 0x7C9}, {0x966, 0x96F}, {0x9E6, 0x9EF}, {0xA66, 0xA6F},
    {0xAE6, 0xAEF}, {0xB66, 0xB6F}, {0xBE6, 0xBEF}, {0xC66, 0xC6F}, {0xCE6, 0xCEF}, {0xD66, 0xD6F},
    {0xDE6, 0xDEF}, {0xE50, 0xE59}, {0xED0, 0xED9}, {0xF20, 0xF29}, {0x1040, 0x1049},
    {0x1090, 0x1099}, {0x17E0, 0x17E9}, {0x1810, 0x1819}, {0x1946, 0x194F}, {0x19D0, 0x19D9},
    {0x1A80, 0x1A89}, {0x1A90, 0x1A99}, {0x1B50, 0x1B59}, {0x1BB0, 0x1BB9}, {0x1C40, 0x1C49},
    {0x1C50, 0x1C59}, {0xA620, 0xA629}, {0xA8D0, 0xA8D9}, {0xA900, 0xA909}, {0xA9D0, 0xA9D9},
    {0xA9F0, 0xA9F9}, {0xAA50, 0xAA59}, {0xABF0, 0xABF9}, {0xFF10, 0xFF19}, {0x104A0, 0x104A9},
    {0x10D30, 0x10D39}, {0x11066, 0x1106F}, {0x110F0, 0x110F9}, {0x11136, 0x1113F},
    {0x111D0, 0x111D9}, {0x112F0, 0x112F9}, {0x11450, 0x11459}, {0x114D0, 0x114D9},
    {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x11739}, {0x118E0, 0x118E9},
    {0x11950, 0x11959}, {0x11C50, 0x11C59}, {0x11D50, 0x11D59}, {0x11DA0, 0x11DA9},
    {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9}, {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF},
    {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9},
};
// Printable code points that are in neither kLetters nor kDigits; is_print asks all three tables.
// U+00A0 and U+00AD are in none of them, so quoting escapes both.
static const uint32_t kOtherGraphic[][2] = {
    {0xA1, 0xA9}, {0xAB, 0xAC}, {0xAE, 0xB4}, {0xB6, 0xB9}, {0xBB, 0xBF}, {0xD7, 0xD7},
    {0xF7, 0xF7}, {0x2C2, 0x2C5}, {0x2D2, 0x2DF}, {0x2E5, 0x2EB}, {0x2ED, 0x2ED}, {0x2EF, 0x36F},
    {0x375, 0x375}, {0x37E, 0x37E}, {0x384, 0x385}, {0x387, 0x387}, {0x3F6, 0x3F6}, {0x482, 0x489},
    {0x55A, 0x55F}, {0x589, 0x58A}, {0x58D, 0x58F}, {0x591, 0x5C7}, {0x5F3, 0x5F4}, {0x606, 0x61B},
    {0x61D, 0x61F}, {0x64B, 0x65F}, {0x66A, 0x66D}, {0x670, 0x670}, {0x6D4, 0x6D4}, {0x6D6, 0x6DC},
    {0x6DE, 0x6E4}, {0x6E7, 0x6ED}, {0x6FD, 0x6FE}, {0x700, 0x70D}, {0x711, 0x711}, {0x730, 0x74A},
    {0x7A6, 0x7B0}, {0x7EB, 0x7F3}, {0x7F6, 0x7F9}, {0x7FD, 0x7FF}, {0x816, 0x819}, {0x81B, 0x823},
    {0x825, 0x827}, {0x829, 0x82D}, {0x830, 0x83E}, {0x859, 0x85B}, {0x85E, 0x85E}, {0x888, 0x888},
    {0x898, 0x89F}, {0x8CA, 0x8E1}, {0x8E3, 0x903}, {0x93A, 0x93C}, {0x93E, 0x94F}, {0x951, 0x957},
    {0x962, 0x965}, {0x970, 0x970}, {0x981, 0x983}, {0x9BC, 0x9BC}, {0x9BE, 0x9C4}, {0x9C7, 0x9C8},
    {0x9CB, 0x9CD}, {0x9D7, 0x9D7}, {0x9E2, 0x9E3}, {0x9F2, 0x9FB}, {0x9FD, 0x9FE}, {0xA01, 0xA03},
    {0xA3C, 0xA3C}, {0xA3E, 0xA42}, {0xA47, 0xA48}, {0xA4B, 0xA4D}, {0xA51, 0xA51}, {0xA70, 0xA71},
    {0xA75, 0xA76}, {0xA81, 0xA83}, {0xABC, 0xABC}, {0xABE, 0xAC5}, {0xAC7, 0xAC9}, {0xACB, 0xACD},
    {0xAE2, 0xAE3}, {0xAF0, 0xAF1}, {0xAFA, 0xAFF}, {0xB01, 0xB03}, {0xB3C, 0xB3C}, {0xB3E, 0xB44},
    {0xB47, 0xB48}, {0xB4B, 0xB4D}, {0xB55, 0xB57}, {0xB62, 0xB63}, {0xB70, 0xB70}, {0xB72, 0xB77},
    {0xB82, 0xB82}, {0xBBE, 0xBC2}, {0xBC6, 0xBC8}, {0xBCA, 0xBCD}, {0xBD7, 0xBD7}, {0xBF0, 0xBFA},
    {0xC00, 0xC04}, {0xC3C, 0xC3C}, {0xC3E, 0xC44}, {0xC46, 0xC48}, {0xC4A, 0xC4D}, {0xC55, 0xC56},
    {0xC62, 0xC63}, {0xC77, 0xC7F}, {0xC81, 0xC84}, {0xCBC, 0xCBC}, {0xCBE, 0xCC4}, {0xCC6, 0xCC8},
    {0xCCA, 0xCCD}, {0xCD5, 0xCD6}, {0xCE2, 0xCE3}, {0xD00, 0xD03}, {0xD3B, 0xD3C}, {0xD3E, 0xD44},
    {0xD46, 0xD48}, {0xD4A, 0xD4D}, {0xD4F, 0xD4F}, {0xD57, 0xD5E}, {0xD62, 0xD63}, {0xD70, 0xD79},
    {0xD81, 0xD83}, {0xDCA, 0xDCA}, {0xDCF, 0xDD4}, {0xDD6, 0xDD6}, {0xDD8, 0xDDF}, {0xDF2, 0xDF4},
    {0xE31, 0xE31}, {0xE34, 0xE3A}, {0xE3F, 0xE3F}, {0xE47, 0xE4F}, {0xE5A, 0xE5B}, {0xEB1, 0xEB1},
    {0xEB4, 0xEBC}, {0xEC8, 0xECD}, {0xF01, 0xF1F}, {0xF2A, 0xF3F}, {0xF71, 0xF87}, {0xF8D, 0xF97},
    {0xF99, 0xFBC}, {0xFBE, 0xFCC}, {0xFCE, 0xFDA}, {0x102B, 0x103E}, {0x104A, 0x104F},
    {0x1056, 0x1059}, {0x105E, 0x1060}, {0x1062, 0x1064}, {0x1067, 0x106D}, {0x1071, 0x1074},
    {0x1082, 0x108D}, {0x108F, 0x108F}, {0x109A, 0x109F}, {0x10FB, 0x10FB}, {0x135D, 0x137C},
    {0x1390, 0x1399}, {0x1400, 0x1400}, {0x166D, 0x166E}, {0x169B, 0x169C}, {0x16EB, 0x16F0},
    {0x1712, 0x1715}, {0x1732, 0x1736}, {0x1752, 0x1753}, {0x1772, 0x1773}, {0x17B4, 0x17D6},
    {0x17D8, 0x17DB}, {0x17DD, 0x17DD}, {0x17F0, 0x17F9}, {0x1800, 0x180D}, {0x180F, 0x180F},
    {0x1885, 0x1886}, {0x18A9, 0x18A9}, {0x1920, 0x192B}, {0x1930, 0x193B}, {0x1940, 0x1940},
    {0x1944, 0x1945}, {0x19DA, 0x19DA}, {0x19DE, 0x19FF}, {0x1A17, 0x1A1B}, {0x1A1E, 0x1A1F},
    {0x1A55, 0x1A5E}, {0x1A60, 0x1A7C}, {0x1A7F, 0x1A7F}, {0x1AA0, 0x1AA6}, {0x1AA8, 0x1AAD},
    {0x1AB0, 0x1ACE}, {0x1B00, 0x1B04}, {0x1B34, 0x1B44}, {0x1B5A, 0x1B7E}, {0x1B80, 0x1B82},
    {0x1BA1, 0x1BAD}, {0x1BE6, 0x1BF3}, {0x1BFC, 0x1BFF}, {0x1C24, 0x1C37}, {0x1C3B, 0x1C3F},
    {0x1C7E, 0x1C7F}, {0x1CC0, 0x1CC7}, {0x1CD0, 0x1CE8}, {0x1CED, 0x1CED}, {0x1CF4, 0x1CF4},
    {0x1CF7, 0x1CF9}, {0x1DC0, 0x1DFF}, {0x1FBD, 0x1FBD}, {0x1FBF, 0x1FC1}, {0x1FCD, 0x1FCF},
    {0x1FDD, 0x1FDF}, {0x1FED, 0x1FEF}, {0x1FFD, 0x1FFE}, {0x2010, 0x2027}, {0x2030, 0x205E},
    {0x2070, 0x2070}, {0x2074, 0x207E}, {0x2080, 0x208E}, {0x20A0, 0x20C0}, {0x20D0, 0x20F0},
    {0x2100, 0x2101}, {0x2103, 0x2106}, {0x2108, 0x2109}, {0x2114, 0x2114}, {0x2116, 0x2118},
    {0x211E, 0x2123}, {0x2125, 0x2125}, {0x2127, 0x2127}, {0x2129, 0x2129}, {0x212E, 0x212E},
    {0x213A, 0x213B}, {0x2140, 0x2144}, {0x214A, 0x214D}, {0x214F, 0x2182}, {0x2185, 0x218B},
    {0x2190, 0x2426}, {0x2440, 0x244A}, {0x2460, 0x2B73}, {0x2B76, 0x2B95}, {0x2B97, 0x2BFF},
    {0x2CE5, 0x2CEA}, {0x2CEF, 0x2CF1}, {0x2CF9, 0x2CFF}, {0x2D70, 0x2D70}, {0x2D7F, 0x2D7F},
    {0x2DE0, 0x2E2E}, {0x2E30, 0x2E5D}, {0x2E80, 0x2E99}, {0x2E9B, 0x2EF3}, {0x2F00, 0x2FD5},
    {0x2FF0, 0x2FFB}, {0x3001, 0x3004}, {0x3007, 0x3030}, {0x3036, 0x303A}, {0x303D, 0x303F},
    {0x3099, 0x309C}, {0x30A0, 0x30A0}, {0x30FB, 0x30FB}, {0x3190, 0x319F}, {0x31C0, 0x31E3},
    {0x3200, 0x321E}, {0x3220, 0x33FF}, {0x4DC0, 0x4DFF}, {0xA490, 0xA4C6}, {0xA4FE, 0xA4FF},
    {0xA60D, 0xA60F}, {0xA66F, 0xA67E}, {0xA69E, 0xA69F}, {0xA6E6, 0xA6F7}, {0xA700, 0xA716},
    {0xA720, 0xA721}, {0xA789, 0xA78A}, {0xA802, 0xA802}, {0xA806, 0xA806}, {0xA80B, 0xA80B},
    {0xA823, 0xA82C}, {0xA830, 0xA839}, {0xA874, 0xA877}, {0xA880, 0xA881}, {0xA8B4, 0xA8C5},
    {0xA8CE, 0xA8CF}, {0xA8E0, 0xA8F1}, {0xA8F8, 0xA8FA}, {0xA8FC, 0xA8FC}, {0xA8FF, 0xA8FF},
    {0xA926, 0xA92F}, {0xA947, 0xA953}, {0xA95F, 0xA95F}, {0xA980, 0xA983}, {0xA9B3, 0xA9CD},
    {0xA9DE, 0xA9DF}, {0xA9E5, 0xA9E5}, {0xAA29, 0xAA36}, {0xAA43, 0xAA43}, {0xAA4C, 0xAA4D},
    {0xAA5C, 0xAA5F}, {0xAA77, 0xAA79}, {0xAA7B, 0xAA7D}, {0xAAB0, 0xAAB0}, {0xAAB2, 0xAAB4},
    {0xAAB7, 0xAAB8}, {0xAABE, 0xAABF}, {0xAAC1, 0xAAC1}, {0xAADE, 0xAADF}, {0xAAEB, 0xAAF1},
    {0xAAF5, 0xAAF6}, {0xAB5B, 0xAB5B}, {0xAB6A, 0xAB6B}, {0xABE3, 0xABED}, {0xFB1E, 0xFB1E},
    {0xFB29, 0xFB29}, {0xFBB2, 0xFBC2}, {0xFD3E, 0xFD4F}, {0xFDCF, 0xFDCF}, {0xFDFC, 0xFE19},
    {0xFE20, 0xFE52}, {0xFE54, 0xFE66}, {0xFE68, 0xFE6B}, {0xFF01, 0xFF0F}, {0xFF1A, 0xFF20},
    {0xFF3B, 0xFF40}, {0xFF5B, 0xFF65}, {0xFFE0, 0xFFE6}, {0xFFE8, 0xFFEE}, {0xFFFC, 0xFFFD},
    {0x10100, 0x10102}, {0x10107, 0x10133}, {0x10137, 0x1018E}, {0x10190, 0x1019C},
    {0x101A0, 0x101A0}, {0x101D0, 0x101FD}, {0x102E0, 0x102FB}, {0x10320, 0x10323},
    {0x10341, 0x10341}, {0x1034A, 0x1034A}, {0x10376, 0x1037A}, {0x1039F, 0x1039F},
    {0x103D0, 0x103D5}, {0x1056F, 0x1056F}, {0x10857, 0x1085F}, {0x10877, 0x1087F},
    {0x108A7, 0x108AF}, {0x108FB, 0x108FF}, {0x10916, 0x1091B}, {0x1091F, 0x1091F},
    {0x1093F, 0x1093F}, {0x109BC, 0x109BD}, {0x109C0, 0x109CF}, {0x109D2, 0x109FF},
    {0x10A01, 0x10A03}, {0x10A05, 0x10A06}, {0x10A0C, 0x10A0F}, {0x10A38, 0x10A3A},
    {0x10A3F, 0x10A48}, {0x10A50, 0x10A58}, {0x10A7D, 0x10A7F}, {0x10A9D, 0x10A9F},
    {0x10AC8, 0x10AC8}, {0x10AE5, 0x10AE6}, {0x10AEB, 0x10AF6}, {0x10B39, 0x10B3F},
    {0x10B58, 0x10B5F}, {0x10B78, 0x10B7F}, {0x10B99, 0x10B9C}, {0x10BA9, 0x10BAF},
    {0x10CFA, 0x10CFF}, {0x10D24, 0x10D27}, {0x10E60, 0x10E7E}, {0x10EAB, 0x10EAD},
    {0x10F1D, 0x10F26}, {0x10F46, 0x10F59}, {0x10F82, 0x10F89}, {0x10FC5, 0x10FCB},
    {0x11000, 0x11002}, {0x11038, 0x1104D}, {0x11052, 0x11065}, {0x11070, 0x11070},
    {0x11073, 0x11074}, {0x1107F, 0x11082}, {0x110B0, 0x110BC}, {0x110BE, 0x110C2},
    {0x11100, 0x11102}, {0x11127, 0x11134}, {0x11140, 0x11143}, {0x11145, 0x11146},
    {0x11173, 0x11175}, {0x11180, 0x11182}, {0x111B3, 0x111C0}, {0x111C5, 0x111CF},
    {0x111DB, 0x111DB}, {0x111DD, 0x111DF}, {0x111E1, 0x111F4}, {0x1122C, 0x1123E},
    {0x112A9, 0x112A9}, {0x112DF, 0x112EA}, {0x11300, 0x11303}, {0x1133B, 0x1133C},
    {0x1133E, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134D}, {0x11357, 0x11357},
    {0x11362, 0x11363}, {0x11366, 0x1136C}, {0x11370, 0x11374}, {0x11435, 0x11446},
    {0x1144B, 0x1144F}, {0x1145A, 0x1145B}, {0x1145D, 0x1145E}, {0x114B0, 0x114C3},
    {0x114C6, 0x114C6}, {0x115AF, 0x115B5}, {0x115B8, 0x115D7}, {0x115DC, 0x115DD},
    {0x11630, 0x11643}, {0x11660, 0x1166C}, {0x116AB, 0x116B7}, {0x116B9, 0x116B9},
    {0x1171D, 0x1172B}, {0x1173A, 0x1173F}, {0x1182C, 0x1183B}, {0x118EA, 0x118F2},
    {0x11930, 0x11935}, {0x11937, 0x11938}, {0x1193B, 0x1193E}, {0x11940, 0x11940},
    {0x11942, 0x11946}, {0x119D1, 0x119D7}, {0x119DA, 0x119E0}, {0x119E2, 0x119E2},
    {0x119E4, 0x119E4}, {0x11A01, 0x11A0A}, {0x11A33, 0x11A39}, {0x11A3B, 0x11A47},
    {0x11A51, 0x11A5B}, {0x11A8A, 0x11A9C}, {0x11A9E, 0x11AA2}, {0x11C2F, 0x11C36},
    {0x11C38, 0x11C3F}, {0x11C41, 0x11C45}, {0x11C5A, 0x11C6C}, {0x11C70, 0x11C71},
    {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6}, {0x11D31, 0x11D36}, {0x11D3A, 0x11D3A},
    {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D45}, {0x11D47, 0x11D47}, {0x11D8A, 0x11D8E},
    {0x11D90, 0x11D91}, {0x11D93, 0x11D97}, {0x11EF3, 0x11EF8}, {0x11FC0, 0x11FF1},
    {0x11FFF, 0x11FFF}, {0x12400, 0x1246E}, {0x12470, 0x12474}, {0x12FF1, 0x12FF2},
    {0x16A6E, 0x16A6F}, {0x16AF0, 0x16AF5}, {0x16B30, 0x16B3F}, {0x16B44, 0x16B45},
    {0x16B5B, 0x16B61}, {0x16E80, 0x16E9A}, {0x16F4F, 0x16F4F}, {0x16F51, 0x16F87},
    {0x16F8F, 0x16F92}, {0x16FE2, 0x16FE2}, {0x16FE4, 0x16FE4}, {0x16FF0, 0x16FF1},
    {0x1BC9C, 0x1BC9F}, {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1CF50, 0x1CFC3},
    {0x1D000, 0x1D0F5}, {0x1D100, 0x1D126}, {0x1D129, 0x1D172}, {0x1D17B, 0x1D1EA},
    {0x1D200, 0x1D245}, {0x1D2E0, 0x1D2F3}, {0x1D300, 0x1D356}, {0x1D360, 0x1D378},
    {0x1D6C1, 0x1D6C1}, {0x1D6DB, 0x1D6DB}, {0x1D6FB, 0x1D6FB}, {0x1D715, 0x1D715},
    {0x1D735, 0x1D735}, {0x1D74F, 0x1D74F}, {0x1D76F, 0x1D76F}, {0x1D789, 0x1D789},
    {0x1D7A9, 0x1D7A9}, {0x1D7C3, 0x1D7C3}, {0x1D800, 0x1DA8B}, {0x1DA9B, 0x1DA9F},
    {0x1DAA1, 0x1DAAF}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021},
    {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E130, 0x1E136}, {0x1E14F, 0x1E14F},
    {0x1E2AE, 0x1E2AE}, {0x1E2EC, 0x1E2EF}, {0x1E2FF, 0x1E2FF}, {0x1E8C7, 0x1E8D6},
    {0x1E944, 0x1E94A}, {0x1E95E, 0x1E95F}, {0x1EC71, 0x1ECB4}, {0x1ED01, 0x1ED3D},
    {0x1EEF0, 0x1EEF1}, {0x1F000, 0x1F02B}, {0x1F030, 0x1F093}, {0x1F0A0, 0x1F0AE},
    {0x1F0B1, 0x1F0BF}, {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5}, {0x1F100, 0x1F1AD},
    {0x1F1E6, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251},
    {0x1F260, 0x1F265}, {0x1F300, 0x1F6D7}, {0x1F6DD, 0x1F6EC}, {0x1F6F0, 0x1F6FC},
    {0x1F700, 0x1F773}, {0x1F780, 0x1F7D8}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0},
    {0x1F800, 0x1F80B}, {0x1F810, 0x1F847}, {0x1F850, 0x1F859}, {0x1F860, 0x1F887},
    {0x1F890, 0x1F8AD}, {0x1F8B0, 0x1F8B1}, {0x1F900, 0x1FA53}, {0x1FA60, 0x1FA6D},
    {0x1FA70, 0x1FA74}, {0x1FA78, 0x1FA7C}, {0x1FA80, 0x1FA86}, {0x1FA90, 0x1FAAC},
    {0x1FAB0, 0x1FABA}, {0x1FAC0, 0x1FAC5}, {0x1FAD0, 0x1FAD9}, {0x1FAE0, 0x1FAE7},
    {0x1FAF0, 0x1FAF6}, {0x1FB00, 0x1FB92}, {0x1FB94, 0x1FBCA}, {0xE0100, 0xE01EF},
};

// Binary search for the range that holds r. The table must be sorted and its ranges must not
// overlap, otherwise a half that holds the match can be thrown away. N comes from the array's
// type, so a table can grow without a count to keep up to date.
template <size_t N>
bool in_table(const uint32_t (&t)[N][2], char32_t r) {
  // The candidates are always the ranges from lo up to but not including hi. Each turn drops mid
  // as well as one side of it, so the loop ends with lo equal to hi when no range holds r.
  size_t lo = 0, hi = N;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (r < t[mid][0]) hi = mid;
    else if (r > t[mid][1]) lo = mid + 1;
    else return true;
  }
  return false;
}

// ASCII is decided here because the table starts at 0xAA; without this branch no plain letter
// would be found.
bool is_letter(char32_t r) {
  if (r < 0x80) return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  return in_table(kLetters, r);
}
bool is_digit(char32_t r) {
  if (r < 0x80) return r >= '0' && r <= '9';
  return in_table(kDigits, r);
}
// Decides what quoting may show as it stands. In ASCII that is 0x20 to 0x7E, so the space is
// printable while DEL, tab and line feed are not.
bool is_print(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  return is_letter(r) || is_digit(r) || in_table(kOtherGraphic, r);
}
// The characters of names in actions. The lexer also uses this after a number, so that a letter or
// underscore stuck to it is an error and not the start of a new item.
bool is_alnum(char32_t r) { return r == '_' || is_letter(r) || is_digit(r); }
// White space inside actions.
bool is_space(int32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }
// White space as Unicode defines it (for "is this definition empty").
bool is_unicode_space(char32_t r) {
  // The scattered code points are listed and the unbroken run U+2000 to U+200A is tested as a
  // range below. This accepts more than is_space, which knows only the four characters that
  // separate items inside an action.
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
  }
  return r >= 0x2000 && r <= 0x200A;
}

// ---------------------------------------------------------------------------
// UTF-8

constexpr char32_t kRuneError = 0xFFFD;
constexpr char32_t kMaxRune = 0x10FFFF;

// Decodes one rune; an invalid or truncated sequence gives (U+FFFD, 1).
char32_t decode_rune(std::string_view s, size_t* width) {
  // The one case with width 0. A loop that advances by the width must therefore test for the end
  // of the text itself, as the callers here do, or it would stand still.
  if (s.empty()) { *width = 0; return kRuneError; }
  unsigned c0 = static_cast<unsigned char>(s[0]);
  if (c0 < 0x80) { *width = 1; return c0; }
  // Tells whether byte i exists and lies in lo..hi. The index is tested first, so a sequence cut
  // off by the end of the text fails here and nothing past the end is read.
  auto cont = [&](size_t i, unsigned lo, unsigned hi) {
    if (i >= s.size()) return false;
    unsigned c = static_cast<unsigned char>(s[i]);
    return c >= lo && c <= hi;
  };
  // The six payload bits of a continuation byte. It does no bounds check of its own, so it may be
  // used only after cont has accepted the same index.
  auto b = [&](size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(s[i]) & 0x3F); };
  // Two-byte sequences begin at 0xC2: 0xC0 and 0xC1 could only spell values below 0x80 in a longer
  // form than needed, which UTF-8 forbids.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (cont(1, 0x80, 0xBF)) { *width = 2; return ((c0 & 0x1F) << 6) | b(1); }
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    // After 0xE0 the second byte must be at least 0xA0, or the value would fit in two bytes. After
    // 0xED it must be at most 0x9F, which keeps out the surrogates U+D800 to U+DFFF. As an
    // example, E2 82 AC gives 0x2000 | 0x80 | 0x2C, which is U+20AC.
    unsigned lo = c0 == 0xE0 ? 0xA0 : 0x80, hi = c0 == 0xED ? 0x9F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF)) {
      *width = 3;
      return ((c0 & 0x0F) << 12) | (b(1) << 6) | b(2);
    }
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    // The same idea for four bytes: after 0xF0 a second byte below 0x90 would be an overlong form,
    // and after 0xF4 one above 0x8F would pass U+10FFFF.
    unsigned lo = c0 == 0xF0 ? 0x90 : 0x80, hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (cont(1, lo, hi) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF)) {
      *width = 4;
      return ((c0 & 0x07) << 18) | (b(1) << 12) | (b(2) << 6) | b(3);
    }
  }
  *width = 1;
  // Width 1 makes the caller skip only the bad byte and try again at the next one. A genuine
  // U+FFFD in the text has width 3, and that difference is how go_quote, can_backquote and
  // is_empty_tree recognize a broken byte.
  return kRuneError;
}

// Takes a signed 64-bit value so that negative and oversized numbers from literals or arguments
// arrive here unchanged and are refused, not cut down to some valid code point first.
bool valid_rune(int64_t r) { return (r >= 0 && r < 0xD800) || (r > 0xDFFF && r <= kMaxRune); }

// Writes one to four bytes by the size of the value. U+00E9 takes the second branch: 0xE9 >> 6 is
// 3, giving C3, and the low six bits 0x29 give A9. A value that is no code point is written as
// U+FFFD, so the output stays valid UTF-8.
void append_rune(std::string& out, int64_t r64) {
  char32_t r = valid_rune(r64) ? static_cast<char32_t>(r64) : kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// Counts by decoding, so each invalid byte counts as one. Fmt::pad relies on this to measure a
// column width in characters and not in bytes.
size_t rune_count(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); n++) {
    size_t w;
    decode_rune(s.substr(i), &w);
    i += w;
  }
  return n;
}

// The first n runes of s.
std::string_view truncate_runes(std::string_view s, size_t n) {
  // Cuts only between whole characters and returns a view into s, so the result lives no longer
  // than the text it came from. When n is larger than the number of characters the whole text
  // comes back.
  size_t i = 0;
  for (; i < s.size() && n > 0; n--) {
    size_t w;
    decode_rune(s.substr(i), &w);
    i += w;
  }
  return s.substr(0, i);
}

// ---------------------------------------------------------------------------
// Quoting as the reference engine's messages and %q do it.

const char kLowerHex[] = "0123456789abcdef";

// Writes r as it appears inside a literal quoted with quote. The tests run from special to
// general: the quote and the backslash are printable, so they must be caught before the printable
// test lets them through bare.
void append_escaped_rune(std::string& buf, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    buf += '\\';
    append_rune(buf, r);
    return;
  }
  if (ascii_only) {
    if (r < 0x80 && is_print(r)) { buf += static_cast<char>(r); return; }
  } else if (is_print(r)) {
    append_rune(buf, r);
    return;
  }
  switch (r) {
    case '\a': buf += "\\a"; return;
    case '\b': buf += "\\b"; return;
    case '\f': buf += "\\f"; return;
    case '\n': buf += "\\n"; return;
    case '\r': buf += "\\r"; return;
    case '\t': buf += "\\t"; return;
    case '\v': buf += "\\v"; return;
  }
  if (r < ' ' || r == 0x7F) {
    buf += "\\x";
    buf += kLowerHex[(r >> 4) & 0xF];
    buf += kLowerHex[r & 0xF];
    return;
  }
  if (!valid_rune(r)) r = kRuneError;
  if (r < 0x10000) {
    buf += "\\u";
    for (int s = 12; s >= 0; s -= 4) buf += kLowerHex[(r >> s) & 0xF];
  } else {
    buf += "\\U";
    // Starts at shift 28 because the \U form has eight digits, even though no code point needs
    // more than six.
    for (int s = 28; s >= 0; s -= 4) buf += kLowerHex[(r >> s) & 0xF];
  }
}

std::string go_quote(std::string_view s, bool ascii_only = false) {
  std::string buf = "\"";
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decode_rune(s.substr(i), &w);
    // Width 1 together with U+FFFD can only mean an invalid byte. It is written as \xNN with its
    // own value, so the quoted text shows which byte was there and not a replacement character.
    if (w == 1 && r == kRuneError) {
      buf += "\\x";
      buf += kLowerHex[(static_cast<unsigned char>(s[i]) >> 4) & 0xF];
      buf += kLowerHex[static_cast<unsigned char>(s[i]) & 0xF];
    } else {
      append_escaped_rune(buf, r, '"', ascii_only);
    }
    i += w;
  }
  buf += '"';
  return buf;
}

std::string go_quote_rune(int64_t r, bool ascii_only) {
  std::string buf = "'";
  // The value is checked before the cast to char32_t, since the cast would drop the upper bits and
  // could turn a bad number into some other character.
  append_escaped_rune(buf, valid_rune(r) ? static_cast<char32_t>(r) : kRuneError, '\'', ascii_only);
  buf += '\'';
  return buf;
}

// Tells whether s can stand between backquotes and read back the same. Raw literals know no
// escapes, so any character that needs one rules the form out.
bool can_backquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t w;
    char32_t r = decode_rune(s.substr(i), &w);
    i += w;
    // More than one byte means a well-formed character beyond ASCII, and of those only the
    // byte-order mark is refused. Below this test, U+FFFD can therefore only stand for an invalid
    // byte.
    if (w > 1) {
      if (r == 0xFEFF) return false;
      continue;
    }
    if (r == kRuneError) return false;
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// "U+%04X 'c'" (the quoted glyph only for printable characters).
std::string format_sharp_u(char32_t r) {
  char b[32];
  // Four digits are a minimum and not a limit: '@' gives U+0040 '@', while a code point above
  // U+FFFF is shown with five or six digits.
  snprintf(b, sizeof b, "U+%04X", static_cast<unsigned>(r));
  std::string s = b;
  if (is_print(r)) {
    s += " '";
    append_rune(s, r);
    s += "'";
  }
  return s;
}

std::string itos(int64_t v) { return std::to_string(v); }

// ---------------------------------------------------------------------------
// Number literals, with the reference language's literal rules.

char lower(char c) { return static_cast<char>(c | 0x20); }

// Underscores must separate digits, or a base prefix from a digit.
bool underscore_ok(std::string_view s) {
  // saw remembers what came before: '^' nothing yet, '0' a digit or a base prefix, '_' an
  // underscore, '!' anything else. 1_000 and 0x_1 pass, while _1, 1__0, 1_ and 1_.5 are refused.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s = s.substr(1);
  bool hex = false;
  // A base prefix counts as a digit, which is what allows an underscore right after it. hex also
  // widens the digits to a..f, so that 0xa_b is fine while 1e_5 is not.
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    if ((s[i] >= '0' && s[i] <= '9') || (hex && lower(s[i]) >= 'a' && lower(s[i]) <= 'f')) {
      saw = '0';
      continue;
    }
    if (s[i] == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // A character that is no digit, such as a point, a sign or an exponent letter, may not follow
    // an underscore, and by setting '!' it also forbids an underscore right after itself.
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore as the last character has no digit to its right.
  return saw != '_';
}

// Unsigned integer with base prefix detection; false on any error.
bool parse_uint0(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  // The text with its prefix is kept for underscore_ok, whose rule depends on that prefix.
  std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least three characters are needed for a prefix with a digit after it. A bare "0x"
    // therefore falls to the last branch as octal, where 'x' is no digit and the text is refused.
    // That branch also reads a plain leading zero: 017 is 15, and "0" leaves an empty rest and
    // gives 0.
    if (s.size() >= 3 && lower(s[1]) == 'b') { base = 2; s = s.substr(2); }
    else if (s.size() >= 3 && lower(s[1]) == 'o') { base = 8; s = s.substr(2); }
    else if (s.size() >= 3 && lower(s[1]) == 'x') { base = 16; s = s.substr(2); }
    else { base = 8; s = s.substr(1); }
  }
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') { underscores = true; continue; }
    if (c >= '0' && c <= '9') d = c - '0';
    else if (lower(c) >= 'a' && lower(c) <= 'z') d = lower(c) - 'a' + 10;
    else return false;
    // Letters up to z were given values up to 35 above, so this one test refuses both a digit too
    // large for the base, such as the 8 in 018, and a letter that is no digit at all.
    if (d >= base) return false;
    // Tested before the multiplication, because unsigned overflow would wrap without a sign. n *
    // base + d fits exactly when n is at most (UINT64_MAX - d) / base.
    if (n > (UINT64_MAX - d) / base) return false;
    n = n * base + d;
  }
  if (underscores && !underscore_ok(s0)) return false;
  *out = n;
  return true;
}

// Takes off one sign and leaves the rest to parse_uint0, which knows no sign, so "--1" and a lone
// "-" fail there.
bool parse_int0(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  if (s[0] == '+') s = s.substr(1);
  else if (s[0] == '-') { neg = true; s = s.substr(1); }
  uint64_t u;
  if (!parse_uint0(s, &u)) return false;
  // 2^63 itself fits only as a negative number. In the negative case 0 - u is computed in unsigned
  // arithmetic, where it is defined for 2^63 too and gives the smallest int64_t.
  if (!neg && u >= (uint64_t(1) << 63)) return false;
  if (neg && u > (uint64_t(1) << 63)) return false;
  *out = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
  return true;
}

// The C locale is made once, on first use, and kept for the life of the process. With it strtod_l
// reads '.' as the decimal point whatever locale the process has set. A null result is possible,
// and parse_float then falls back to plain strtod.
locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

// Decimal or hexadecimal floating-point literal; false on syntax error or overflow.
bool parse_float(std::string_view s, double* out) {
  // The syntax is checked by hand first and the library only converts. strtod alone would also
  // take leading white space, "inf" and "nan", and would stop without complaint at the first
  // character it does not know.
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  bool hex = false;
  if (i + 1 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') { hex = true; i += 2; }
  bool saw_dot = false, saw_digits = false, underscores = false;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (c == '_') { underscores = true; continue; }
    if (c == '.') {
      // A second point ends the mantissa, and the text is then refused further down because it was
      // not read to its end.
      if (saw_dot) break;
      saw_dot = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) { saw_digits = true; continue; }
    break;
  }
  if (!saw_digits) return false;
  // Hexadecimal uses 'p' because 'e' is one of its digits: 0x1e2 is a plain number, while 0x1p4 is
  // 1 times 2 to the power 4, which is 16.
  if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
    i++;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
    bool exp_digits = false;
    for (; i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_'); i++) {
      if (s[i] == '_') underscores = true;
      else exp_digits = true;
    }
    if (!exp_digits) return false;
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs a 'p' exponent
  }
  // Anything left over makes the whole text invalid, so "1.5x" is refused and not read as 1.5.
  if (i != s.size()) return false;
  if (underscores && !underscore_ok(s)) return false;
  // strtod does not know underscores. They are removed only now, after underscore_ok has judged
  // their places in the text as written.
  std::string clean;
  for (char c : s)
    if (c != '_') clean += c;
  locale_t loc = c_locale();
  double v = loc ? strtod_l(clean.c_str(), nullptr, loc) : strtod(clean.c_str(), nullptr);
  // Only overflow is an error. A number too small to represent comes back as zero or a subnormal
  // value and is accepted.
  if (std::isinf(v)) return false;
  *out = v;
  return true;
}

// ---------------------------------------------------------------------------
// Float formatting.

// Shortest digits that round-trip: "d1d2...dn" and the decimal exponent of d1.
void shortest_digits(double v, std::string* digits, int* exp10) {
  // to_chars without a precision gives the fewest digits that read back as the same double. For
  // 1500 it writes 1.5e+03, so digits becomes "15" and exp10 becomes 3. v must be finite, because
  // infinity and NaN have no exponent part to find; format_float deals with them first.
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, std::fabs(v), std::chars_format::scientific);
  std::string_view s(b, r.ptr - b);
  size_t e = s.find('e');
  digits->clear();
  for (char c : s.substr(0, e))
    if (c != '.') *digits += c;
  int x = 0;
  // from_chars accepts a minus sign but no plus sign, so a '+' after the 'e' is stepped over and a
  // '-' is left in place.
  std::from_chars(s.data() + e + (s[e + 1] == '+' ? 2 : 1), s.data() + s.size(), x);
  *exp10 = x;
  while (digits->size() > 1 && digits->back() == '0') digits->pop_back();
}

// The exponent has at least two digits: 5 gives e+05, -12 gives e-12 and 100 gives e+100.
std::string exp_suffix(char e, int x) {
  std::string s(1, e);
  s += x < 0 ? '-' : '+';
  if (x < 0) x = -x;
  if (x < 10) s += '0';
  s += std::to_string(x);
  return s;
}

// %x/%X/%b for floats, as the reference formatter lays them out.
std::string format_float_bits(double v, char verb, int prec) {
  // Takes the double apart into its IEEE 754 fields, a sign bit, 11 exponent bits and 52 fraction
  // bits. memcpy is the defined way to look at the bits of a double.
  uint64_t bits;
  memcpy(&bits, &v, 8);
  bool neg = bits >> 63;
  int exp = static_cast<int>((bits >> 52) & 0x7FF);
  uint64_t mant = bits & ((uint64_t(1) << 52) - 1);
  // A stored exponent of 0 marks zero and the subnormal numbers, which have no hidden leading 1
  // and use the same scale as exponent 1. All other values get their hidden bit put back at
  // position 52.
  if (exp == 0) exp++;
  else mant |= uint64_t(1) << 52;
  exp += -1023;
  std::string out = neg ? "-" : "";
  // The b form is the whole mantissa as a decimal integer times a power of two, with no rounding.
  // 1.0 is 4503599627370496p-52, because its mantissa with the hidden bit is 2^52.
  if (verb == 'b') {
    out += std::to_string(mant);
    exp -= 52;
    out += 'p';
    out += exp >= 0 ? '+' : '-';
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
  }
  // Zero has no leading bit to normalize, so its exponent is set by hand and it prints as 0x0p+00.
  if (mant == 0) exp = 0;
  // Moves the leading 1 from bit 52 to bit 60, which leaves 60 bits below it, exactly fifteen
  // hexadecimal digits.
  mant <<= 60 - 52;
  // Subnormal numbers have their top bit further down. Shifting left while lowering the exponent
  // keeps the value and brings the first printed digit to 1.
  while (mant != 0 && (mant & (uint64_t(1) << 60)) == 0) {
    mant <<= 1;
    exp--;
  }
  // Rounds to prec hexadecimal digits; with fifteen or more there is nothing to cut off. extra
  // holds the bits that go, and 1 << 59 is exactly half. Or-ing in the lowest kept bit sends an
  // exact half to the even side: 0x1.08 with one digit stays 0x1.0, while 0x1.8 with no digits is
  // rounded up.
  if (prec >= 0 && prec < 15) {
    unsigned shift = static_cast<unsigned>(prec * 4);
    uint64_t extra = (mant << shift) & ((uint64_t(1) << 60) - 1);
    mant >>= 60 - shift;
    if ((extra | (mant & 1)) > (uint64_t(1) << 59)) mant++;
    mant <<= 60 - shift;
    // Rounding up can carry past the leading digit, as when 0x1.8 becomes 2. Halving the mantissa
    // and raising the exponent restores the form with a leading 1, here 0x1p+01.
    if (mant & (uint64_t(1) << 61)) {
      mant >>= 1;
      exp++;
    }
  }
  const char* hex = verb == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  out += '0';
  out += verb;
  // Prints the digit before the point, 0 for zero and 1 otherwise. The shift that follows pushes
  // that bit out at the top and brings the next four bits to position 60, where the loops below
  // read them.
  out += static_cast<char>('0' + ((mant >> 60) & 1));
  mant <<= 4;
  // Without a precision, digits are printed until only zero bits are left, so the value is exact
  // and as short as it can be: 1.5 gives 0x1.8p+00 and 0.5 gives 0x1p-01 with no point. With a
  // precision, exactly that many digits follow, zeros included.
  if (prec < 0 && mant != 0) {
    out += '.';
    while (mant != 0) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  } else if (prec > 0) {
    out += '.';
    for (int i = 0; i < prec; i++) {
      out += hex[(mant >> 60) & 15];
      mant <<= 4;
    }
  }
  out += verb == 'X' ? 'P' : 'p';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// The number as the reference formatter's FormatFloat(v, verb, prec, 64) writes it.
std::string format_float(double v, char verb, int prec) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  if (verb == 'b' || verb == 'x' || verb == 'X') return format_float_bits(v, verb, prec);
  // signbit and not a comparison with zero, so that negative zero keeps its minus sign.
  bool neg = std::signbit(v);
  if (prec < 0) {  // shortest, only for g/G here
    std::string d;
    int x;
    shortest_digits(v, &d, &x);
    if (v == 0) { d = "0"; x = 0; }
    std::string out = neg ? "-" : "";
    // x is the decimal exponent of the first digit. 100000 has x 5 and is written out, 1000000 has
    // x 6 and becomes 1e+06; 0.0001 has x -4 and stays, while 0.00001 becomes 1e-05.
    if (x < -4 || x >= 6) {
      out += d[0];
      if (d.size() > 1) { out += '.'; out += d.substr(1); }
      out += exp_suffix(verb == 'G' ? 'E' : 'e', x);
    } else if (x < 0) {
      out += "0.";
      // For 0.0015 the digits are "15" and x is -3, so two zeros go between the point and the
      // digits.
      out.append(static_cast<size_t>(-x - 1), '0');
      out += d;
    } else {
      // The number of digits before the point. For 123.45 x is 2, so three digits stand before it.
      // When there are fewer digits than that, as with "15" for 1500, zeros fill the gap and no
      // point is written.
      size_t dp = static_cast<size_t>(x) + 1;
      if (d.size() <= dp) {
        out += d;
        out.append(dp - d.size(), '0');
      } else {
        out += d.substr(0, dp);
        out += '.';
        out += d.substr(dp);
      }
    }
    return out;
  }
  // Builds a format such as %.*e, so that the precision is passed as an argument. F is turned into
  // f, which differs only for infinity and NaN, and those have already returned.
  char f[8] = {'%', '.', '*', verb, 0};
  if (verb == 'F') f[3] = 'f';
  // The first call only measures. The string gets one byte more than that for the terminating zero
  // that snprintf writes, and the resize below takes it off again.
  int n = snprintf(nullptr, 0, f, prec, v);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  snprintf(out.data(), out.size(), f, prec, v);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

namespace {

// ---------------------------------------------------------------------------
// Lexer

enum class It {
  // The order matters: item_string and lex_identifier test for a keyword with > It::Keyword, so
  // keyword items must stand after that entry and all other kinds before it.
  Error, Bool, Char, CharConstant, Comment, Complex, Assign, Declare, Eof, Field, Identifier,
  LeftDelim, LeftParen, Number, Pipe, RawString, RightDelim, RightParen, Space, String, Text,
  Variable,
  Keyword,  // keywords follow
  Block, Break, Continue, Dot, Define, Else, End, If, Nil, Range, Template, With,
};

// One lexical item. pos is a byte offset into the template text and line is where the item starts.
// For an Error item val holds the message and not text from the template.
struct Item {
  It typ = It::Eof;
  size_t pos = 0;
  std::string val;
  int line = 1;
};

// Gives It::Error for a word that is no keyword. Error sorts before Keyword, so the caller's test
// for a keyword is simply false and the word is treated as a name.
It keyword(std::string_view w) {
  static const std::pair<const char*, It> kKeys[] = {
      {".", It::Dot},       {"block", It::Block}, {"break", It::Break}, {"continue", It::Continue},
      {"define", It::Define}, {"else", It::Else}, {"end", It::End},     {"if", It::If},
      {"range", It::Range}, {"nil", It::Nil},     {"template", It::Template}, {"with", It::With},
  };
  for (auto& k : kKeys)
    if (w == k.first) return k.second;
  return It::Error;
}

// How an item reads in "unexpected ..." messages.
std::string item_string(const Item& i) {
  // The kinds are told apart before val is shown, because val is a fixed word for Eof and a
  // finished message for Error. Longer text is cut to ten characters, so a message does not repeat
  // a whole paragraph of the template.
  if (i.typ == It::Eof) return "EOF";
  if (i.typ == It::Error) return i.val;
  if (i.typ > It::Keyword) return "<" + i.val + ">";
  if (i.val.size() > 10) return go_quote(truncate_runes(i.val, 10)) + "...";
  return go_quote(i.val);
}

// Below every code point, so it cannot be mistaken for a character; this is why characters travel
// through the lexer as int32_t.
constexpr int32_t kEof = -1;

// Cuts the template into items on demand. Each call of next_item runs state functions until one
// returns kDone with its result in item. The text between start and pos has been read but not yet
// handed out; emit and ignore move start up to pos. inside_action survives between calls and
// decides whether the next one begins in plain text or in an action. The input is only viewed, so
// its owner must outlive the lexer.
struct Lexer {
  std::string_view input;
  size_t pos = 0, start = 0;
  // The size of the latest character only, so backup can undo one next and no more.
  size_t last_width = 0;
  // Set when next ran into the end. No bytes were read then, and backup uses this flag to know
  // that there is nothing to give back.
  bool at_eof = false;
  bool inside_action = false;
  int paren_depth = 0;
  // Line bookkeeping: line of `line_pos`, moved on demand.
  size_t line_pos = 0;
  int line_no = 1;
  Item item;

  enum State { kDone, kText, kLeftDelim, kComment, kRightDelim, kInside, kSpace, kIdentifier,
               kField, kVariable, kChar, kNumber, kQuote, kRawQuote };

  // Moves a remembered position forward or back to p and counts the line feeds it crosses. Items
  // come nearly in order, so the whole text is scanned about once and not once per item.
  int line_at(size_t p) {
    while (line_pos < p) {
      if (input[line_pos] == '\n') line_no++;
      line_pos++;
    }
    while (line_pos > p) {
      line_pos--;
      if (input[line_pos] == '\n') line_no--;
    }
    return line_no;
  }

  // Reads one character and remembers its width for backup. At the end it returns kEof and can be
  // called again with the same result.
  int32_t next() {
    if (pos >= input.size()) {
      at_eof = true;
      last_width = 0;
      return kEof;
    }
    size_t w;
    char32_t r = decode_rune(input.substr(pos), &w);
    last_width = w;
    pos += w;
    return static_cast<int32_t>(r);
  }
  int32_t peek() {
    int32_t r = next();
    backup();
    return r;
  }
  // Undoes the latest next. A second call without a next in between would step back by the same
  // width again and could land inside a character.
  void backup() {
    if (!at_eof && pos > 0) pos -= last_width;
    at_eof = false;
  }
  // Hands out the text between start and pos as an item. The line is taken at start, so an item
  // that spans lines, such as a raw string, reports its first line. Setting start to pos begins
  // the next item.
  Item this_item(It t) {
    Item i{t, start, std::string(input.substr(start, pos - start)), line_at(start)};
    start = pos;
    return i;
  }
  State emit(It t) {
    item = this_item(t);
    return kDone;
  }
  void ignore() { start = pos; }
  // Takes the next character only if it is in valid. The sets are ASCII, and the test below 0x80
  // comes before the cast to char, which could otherwise turn a wide character into one of them.
  bool accept(std::string_view valid) {
    int32_t r = next();
    if (r != kEof && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
    backup();
    return false;
  }
  void accept_run(std::string_view valid) {
    while (accept(valid)) {}
  }
  // The item is built first, while start and input still give its line. Then the input is emptied
  // so that lexing cannot go on after an error, and the line counter is pinned to the line of the
  // error, which later items will also report.
  State errorf(std::string msg) {
    item = Item{It::Error, start, std::move(msg), line_at(start)};
    start = pos = 0;
    input = input.substr(0, 0);
    line_pos = 0;
    line_no = item.line;
    return kDone;
  }

  // The marker is a minus followed by white space. That space is what tells {{- 3}}, a trim and
  // the number 3, from {{-3}}, the number -3.
  static bool has_left_trim(std::string_view s) { return s.size() >= 2 && s[0] == '-' && is_space(s[1]); }
  static bool has_right_trim(std::string_view s) { return s.size() >= 2 && is_space(s[0]) && s[1] == '-'; }

  // (delimiter here, with trim marker)
  std::pair<bool, bool> at_right_delim() {
    std::string_view rest = input.substr(pos);
    // The trimmed form is four bytes long, one space, the minus and the two braces. The second
    // member tells the caller about the extra two bytes it has to skip.
    if (has_right_trim(rest) && rest.substr(2).substr(0, 2) == "}}") return {true, true};
    if (rest.substr(0, 2) == "}}") return {true, false};
    return {false, false};
  }
  // Tells whether a word or field may end here. Without this check two items written together,
  // such as a name and a quote, would be read as neighbours with no space between them. It only
  // peeks, so the position stays as it is.
  bool at_terminator() {
    int32_t r = peek();
    if (is_space(r)) return true;
    switch (r) {
      case kEof: case '.': case ',': case '|': case ':': case ')': case '(':
        return true;
    }
    // A single closing brace does not end an item; only the full delimiter does.
    return input.substr(pos).substr(0, 2) == "}}";
  }

  Item next_item() {
    // The item is preset to Eof, and the state that finishes replaces it. Only the starting state
    // depends on earlier calls.
    item = Item{It::Eof, pos, "EOF", line_at(start)};
    State s = inside_action ? kInside : kText;
    while (s != kDone) s = step(s);
    return item;
  }

  State step(State s) {
    switch (s) {
      case kText: return lex_text();
      case kLeftDelim: return lex_left_delim();
      case kComment: return lex_comment();
      case kRightDelim: return lex_right_delim();
      case kInside: return lex_inside_action();
      case kSpace: return lex_space();
      case kIdentifier: return lex_identifier();
      case kField: return lex_field_or_variable(It::Field);
      // A lone $ is a complete variable, so it is emitted before the shared function looks for a
      // name after it.
      case kVariable: return at_terminator() ? emit(It::Variable) : lex_field_or_variable(It::Variable);
      case kChar: return lex_char();
      case kNumber: return lex_number();
      case kQuote: return lex_quote();
      case kRawQuote: return lex_raw_quote();
      case kDone: break;
    }
    return kDone;
  }

  State lex_text() {
    size_t x = input.find("{{", pos);
    if (x != std::string_view::npos) {
      if (x > pos) {
        pos = x;
        // For "a  {{- x" trim becomes 2. The item is made with pos moved back by that much and
        // holds just "a"; then pos returns to the delimiter and ignore drops the two spaces. The
        // search stops at start, so it cannot reach into text already handed out.
        size_t trim = 0;
        if (has_left_trim(input.substr(pos + 2))) {
          size_t i = pos;
          while (i > start && is_space(input[i - 1])) i--;
          trim = pos - i;
        }
        pos -= trim;
        Item i = this_item(It::Text);
        pos += trim;
        ignore();
        // Text that was nothing but trimmed white space gives no item, and the same call goes on
        // to the delimiter.
        if (!i.val.empty()) {
          item = std::move(i);
          return kDone;
        }
      }
      return kLeftDelim;
    }
    pos = input.size();
    // The first call after the last action returns the remaining text. The next one finds pos
    // equal to start and returns Eof.
    if (pos > start) return emit(It::Text);
    return emit(It::Eof);
  }

  size_t left_trim_length(std::string_view s) {
    size_t i = 0;
    while (i < s.size() && is_space(s[i])) i++;
    return i;
  }

  // Skips the delimiter and a possible trim marker, then looks for a comment. The white space
  // before the marker was already removed by lex_text, so only the two bytes of the marker are
  // left to drop here.
  State lex_left_delim() {
    pos += 2;
    bool trim = has_left_trim(input.substr(pos));
    size_t after = trim ? 2 : 0;
    if (input.substr(pos + after).substr(0, 2) == "/*") {
      pos += after;
      ignore();
      return kComment;
    }
    // Made before the marker is skipped, so that val is always "{{" and never holds the minus.
    Item i = this_item(It::LeftDelim);
    inside_action = true;
    pos += after;
    ignore();
    paren_depth = 0;
    item = std::move(i);
    return kDone;
  }

  State lex_comment() {
    pos += 2;
    size_t x = input.find("*/", pos);
    if (x == std::string_view::npos) return errorf("unclosed comment");
    pos = x + 2;
    // The closing delimiter must follow directly, or after one space when it carries a trim
    // marker. Anything else between the comment and the braces is an error, so a comment cannot
    // share an action with code.
    auto [delim, trim] = at_right_delim();
    if (!delim) return errorf("comment ends before closing delimiter");
    Item i = this_item(It::Comment);
    // The trim form has two more bytes before the braces, and it also removes the white space
    // after them. ignore then drops all of this, since the item was made before it.
    if (trim) pos += 2;
    pos += 2;
    if (trim) pos += left_trim_length(input.substr(pos));
    ignore();
    item = std::move(i);
    return kDone;
  }

  State lex_right_delim() {
    bool trim = at_right_delim().second;
    if (trim) {
      // The space and the minus are dropped before the item is made, so its text is "}}" in both
      // forms. White space after a trimmed delimiter is dropped afterwards, before the next text
      // item can pick it up.
      pos += 2;
      ignore();
    }
    pos += 2;
    Item i = this_item(It::RightDelim);
    if (trim) {
      pos += left_trim_length(input.substr(pos));
      ignore();
    }
    inside_action = false;
    item = std::move(i);
    return kDone;
  }

  State lex_inside_action() {
    // Tested before white space, because the trimmed delimiter begins with a space. An open
    // parenthesis is reported here, where the action ends, and not at the end of the template.
    if (at_right_delim().first) {
      if (paren_depth == 0) return kRightDelim;
      return errorf("unclosed left paren");
    }
    int32_t r = next();
    if (r == kEof) return errorf("unclosed action");
    if (is_space(r)) {
      backup();
      return kSpace;
    }
    switch (r) {
      case '=': return emit(It::Assign);
      case ':':
        // A colon has no meaning of its own, so it must be the start of :=.
        if (next() != '=') return errorf("expected :=");
        return emit(It::Declare);
      case '|': return emit(It::Pipe);
      case '"': return kQuote;
      case '`': return kRawQuote;
      case '$': return kVariable;
      case '\'': return kChar;
      // A point before a digit begins a number such as .5. Otherwise it starts a field, or stands
      // alone as the current value; the field state decides which.
      case '.':
        if (pos < input.size()) {
          char c = input[pos];
          if (c < '0' || c > '9') return kField;
        }
        backup();
        return kNumber;
      // There are no arithmetic operators, so a sign can only begin a number.
      case '+': case '-':
        backup();
        return kNumber;
      case '(':
        paren_depth++;
        return emit(It::LeftParen);
      case ')':
        paren_depth--;
        // Caught at once, since the count would otherwise go below zero and a later opening
        // parenthesis would seem to balance it.
        if (paren_depth < 0) return errorf("unexpected right paren");
        return emit(It::RightParen);
    }
    if (r >= '0' && r <= '9') {
      backup();
      return kNumber;
    }
    if (is_alnum(static_cast<char32_t>(r))) {
      backup();
      return kIdentifier;
    }
    // Other printable ASCII becomes an item of its own, and whether it fits is left to the parser.
    // The comma between two range variables arrives this way.
    if (r < 0x80 && is_print(static_cast<char32_t>(r))) return emit(It::Char);
    return errorf("unrecognized character in action: " + format_sharp_u(static_cast<char32_t>(r)));
  }

  State lex_space() {
    int num = 0;
    while (is_space(peek())) {
      next();
      num++;
    }
    // This state is entered only after at least one space was seen, so pos - 1 is valid and points
    // to the last of them.
    std::string_view rest = input.substr(pos - 1);
    if (has_right_trim(rest) && rest.substr(2).substr(0, 2) == "}}") {
      // The last space belongs to the trim marker. With just that one the delimiter follows
      // directly; with more, the spaces before it are emitted and the delimiter is left to the
      // next call.
      pos--;  // before the space
      if (num == 1) return kRightDelim;
    }
    return emit(It::Space);
  }

  State lex_identifier() {
    for (;;) {
      int32_t r = next();
      if (r != kEof && is_alnum(static_cast<char32_t>(r))) continue;
      backup();
      std::string_view word = input.substr(start, pos - start);
      // The character that stopped the name must be able to end it. In {{len+1}} the plus is
      // reported as a bad character and len is not quietly taken as a name.
      if (!at_terminator()) return errorf("bad character " + format_sharp_u(static_cast<char32_t>(r)));
      // Keywords come before names, so a word such as end or nil cannot be used as a function.
      // true and false are no keywords here but get a kind of their own below.
      It k = keyword(word);
      if (k > It::Keyword) return emit(k);
      if (word[0] == '.') return emit(It::Field);
      if (word == "true" || word == "false") return emit(It::Bool);
      return emit(It::Identifier);
    }
  }

  // Reads one step only: .a.b becomes the two items .a and .b, because the point ends a name.
  // Parser code in operand joins them again when no space stands between them. A point with
  // nothing after it is the current value.
  State lex_field_or_variable(It typ) {
    if (at_terminator()) return emit(typ == It::Variable ? It::Variable : It::Dot);
    int32_t r;
    for (;;) {
      r = next();
      if (r == kEof || !is_alnum(static_cast<char32_t>(r))) {
        backup();
        break;
      }
    }
    if (!at_terminator()) return errorf("bad character " + format_sharp_u(static_cast<char32_t>(r)));
    return emit(typ);
  }

  State lex_char() { return lex_escaped('\'', It::CharConstant, "unterminated character constant"); }

  // Takes everything that looks like a number and leaves the exact rules to parse_number. It
  // accepts forms that have no value, such as a lone sign, which are then refused there with a
  // clearer message.
  bool scan_number() {
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX")) digits = "0123456789abcdefABCDEF_";
      else if (accept("oO")) digits = "01234567_";
      else if (accept("bB")) digits = "01_";
    }
    accept_run(digits);
    if (accept(".")) accept_run(digits);
    // The length of the digit set tells which base was chosen: 11 characters for decimal and 23
    // for hexadecimal. Only decimal may have an 'e' exponent and only hexadecimal a 'p' one, so a
    // change to either string must change the matching length here.
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      accept_run("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      accept_run("0123456789_");
    }
    accept("i");
    int32_t r = peek();
    if (r != kEof && is_alnum(static_cast<char32_t>(r))) {
      // The offending character is taken along so that the message shows it: 12ab is reported as
      // "12a".
      next();
      return false;
    }
    return true;
  }

  State lex_number() {
    if (!scan_number()) return errorf("bad number syntax: " + go_quote(input.substr(start, pos - start)));
    int32_t sign = peek();
    // A sign directly after a number makes the two a complex literal, and the second part must end
    // in 'i', as in 1+2i. Since there is no addition, 1+2 is an error and not a sum.
    if (sign == '+' || sign == '-') {
      if (!scan_number() || input[pos - 1] != 'i')
        return errorf("bad number syntax: " + go_quote(input.substr(start, pos - start)));
      return emit(It::Complex);
    }
    return emit(It::Number);
  }

  State lex_quote() { return lex_escaped('"', It::String, "unterminated quoted string"); }

  // Scans to `close`, stepping over backslash escapes; a line feed or the end
  // of input first is an error.
  State lex_escaped(int32_t close, It kind, const char* unterminated) {
    for (;;) {
      int32_t r = next();
      // The character after a backslash is skipped whatever it is, so an escaped quote does not
      // end the literal. Whether the escape exists is checked later by unquote or unquote_char.
      if (r == '\\') {
        r = next();
        if (r != kEof && r != '\n') continue;
        return errorf(unterminated);
      }
      if (r == kEof || r == '\n') return errorf(unterminated);
      if (r == close) break;
    }
    return emit(kind);
  }

  State lex_raw_quote() {
    for (;;) {
      // Raw strings may span lines and know no escapes, so a backquote cannot occur inside one.
      int32_t r = next();
      if (r == kEof) return errorf("unterminated raw quoted string");
      if (r == '`') break;
    }
    return emit(It::RawString);
  }
};

// Decodes one character or escape of a quoted literal (quote is ' or ").
// Returns false on a syntax error. *multibyte tells whether the value is a
// code point to be UTF-8 encoded rather than a single byte.
bool unquote_char(std::string_view& s, char quote, int64_t* value, bool* multibyte) {
  *multibyte = false;
  if (s.empty()) return false;
  unsigned char c = s[0];
  // A bare quote inside the literal is refused, which also makes the empty character constant an
  // error: parse_number finds the closing quote where a character should be.
  if (c == quote) return false;
  if (c >= 0x80) {
    // An invalid byte comes out of the decoder as U+FFFD with width 1, so the literal's value then
    // holds the replacement character and not the byte.
    size_t w;
    *value = decode_rune(s, &w);
    *multibyte = true;
    s = s.substr(w);
    return true;
  }
  if (c != '\\') {
    *value = c;
    s = s.substr(1);
    return true;
  }
  if (s.size() <= 1) return false;
  char e = s[1];
  // The backslash and the letter after it are removed before the switch, so the numeric cases find
  // their digits at the front of s.
  s = s.substr(2);
  switch (e) {
    case 'a': *value = '\a'; return true;
    case 'b': *value = '\b'; return true;
    case 'f': *value = '\f'; return true;
    case 'n': *value = '\n'; return true;
    case 'r': *value = '\r'; return true;
    case 't': *value = '\t'; return true;
    case 'v': *value = '\v'; return true;
    case '\\': *value = '\\'; return true;
    case '\'': case '"':
      // Only the quote in use may be escaped: \" is fine in a string but an error in a character
      // constant, and the other way round for \'.
      if (e != quote) return false;
      *value = e;
      return true;
    case 'x': case 'u': case 'U': {
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      int64_t v = 0;
      for (size_t j = 0; j < n; j++) {
        char h = s[j];
        int d;
        if (h >= '0' && h <= '9') d = h - '0';
        else if (lower(h) >= 'a' && lower(h) <= 'f') d = lower(h) - 'a' + 10;
        else return false;
        v = v << 4 | d;
      }
      s = s.substr(n);
      if (e != 'x') {
        if (!valid_rune(v)) return false;
        *multibyte = true;
      }
      *value = v;
      return true;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      // Octal escapes have exactly three digits. The first one came from the switch and two more
      // are read here. \377 is 255, the largest byte; \400 would be 256 and is refused.
      int64_t v = e - '0';
      if (s.size() < 2) return false;
      for (size_t j = 0; j < 2; j++) {
        int d = s[j] - '0';
        if (d < 0 || d > 7) return false;
        v = (v << 3) | d;
      }
      s = s.substr(2);
      if (v > 255) return false;
      *value = v;
      return true;
    }
  }
  return false;
}

// A "..." or `...` literal's value; false on a syntax error.
bool unquote(std::string_view s, std::string* out) {
  out->clear();
  // The first and last characters must be the same quote. The length test keeps a single quote
  // character from counting as both.
  if (s.size() < 2 || s.back() != s.front()) return false;
  char q = s.front();
  s = s.substr(1, s.size() - 2);
  if (q == '`') {
    // Raw text is taken as it stands, except that carriage returns are dropped, so a template
    // saved with CRLF line ends gives the same value as one with plain line feeds.
    if (s.find('`') != std::string_view::npos) return false;
    for (char c : s)
      if (c != '\r') *out += c;
    return true;
  }
  if (q != '"') return false;
  while (!s.empty()) {
    if (s[0] == '\n') return false;
    int64_t v;
    bool mb;
    if (!unquote_char(s, '"', &v, &mb)) return false;
    // Bytes from \x and octal escapes are written as they are, even above 0x7F. Everything marked
    // as a code point is encoded, and below 0x80 the two ways agree.
    if (v < 0x80 || !mb) *out += static_cast<char>(v);
    else append_rune(*out, v);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Tree

enum class NT {
  // End and Else are only signals: action() returns them so that item_list knows where its list
  // stops. The callers look at them and drop them, so a finished tree holds neither.
  Text, Action, Comment, If, With, Range, List, Template, Break, Continue, Pipe, Command,
  Identifier, Dot, Nil, Field, Variable, Chain, Bool, Number, String, End, Else,
};

// A literal can have several readings at once: 5 is an int, a uint and a float. parse_number fills
// in each one that fits, and ideal_constant picks one when the template runs.
struct Number {
  bool is_int = false, is_uint = false, is_float = false, is_complex = false;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0, re = 0, im = 0;
};

// One struct serves all node types, and type decides which fields mean something. Children are
// held by unique_ptr, so freeing the root frees the whole tree. pos is a byte offset into
// Template::text, from which the executor works out line and column for its errors.
struct Node {
  NT type;
  size_t pos = 0;
  std::string text;                          // text, identifier, literal as written, template name
  std::string str;                           // string literal value
  std::vector<std::string> ident;            // field/variable parts; chain fields
  std::vector<std::unique_ptr<Node>> nodes;  // list items, command args, pipeline commands
  std::vector<std::unique_ptr<Node>> decl;   // pipeline variables
  // True for "=", which sets an existing variable, and false for ":=", which makes a new one.
  bool is_assign = false;
  bool boolean = false;
  Number num;
  std::unique_ptr<Node> pipe;                // action/control/template pipeline; chain operand
  // else_list stays null without an else branch; writer and executor both test for that.
  std::unique_ptr<Node> list, else_list;
  Node(NT t, size_t p) : type(t), pos(p) {}
};
using NodeP = std::unique_ptr<Node>;

NodeP make(NT t, size_t p) { return std::make_unique<Node>(t, p); }

void write_node(const Node& n, std::string& sb);

// Writes the variables, the sign and then the commands joined by bars, without the braces or
// parentheses around them, which depend on where the pipeline stands.
void write_pipe(const Node& p, std::string& sb) {
  for (size_t i = 0; i < p.decl.size(); i++) {
    if (i > 0) sb += ", ";
    write_node(*p.decl[i], sb);
  }
  if (!p.decl.empty()) sb += p.is_assign ? " = " : " := ";
  for (size_t i = 0; i < p.nodes.size(); i++) {
    if (i > 0) sb += " | ";
    write_node(*p.nodes[i], sb);
  }
}

// Turns a tree back into template text for error messages. The result is equal in meaning but not
// in spelling: spaces are normalized and trim markers are gone, since the lexer has already
// applied them.
void write_node(const Node& n, std::string& sb) {
  switch (n.type) {
    case NT::Text: sb += n.text; break;
    case NT::Comment: sb += "{{" + n.text + "}}"; break;
    case NT::Action: sb += "{{"; write_pipe(*n.pipe, sb); sb += "}}"; break;
    case NT::If: case NT::With: case NT::Range:
      sb += n.type == NT::If ? "{{if " : n.type == NT::With ? "{{with " : "{{range ";
      write_pipe(*n.pipe, sb);
      sb += "}}";
      write_node(*n.list, sb);
      // An "else if" was stored as a list holding one nested if, so it is written as {{else}}{{if
      // ...}} with two {{end}} marks.
      if (n.else_list) { sb += "{{else}}"; write_node(*n.else_list, sb); }
      sb += "{{end}}";
      break;
    case NT::List:
      for (auto& c : n.nodes) write_node(*c, sb);
      break;
    case NT::Template:
      sb += "{{template " + go_quote(n.text);
      if (n.pipe) { sb += ' '; write_pipe(*n.pipe, sb); }
      sb += "}}";
      break;
    case NT::Break: sb += "{{break}}"; break;
    case NT::Continue: sb += "{{continue}}"; break;
    case NT::Pipe: write_pipe(n, sb); break;
    case NT::Command:
      for (size_t i = 0; i < n.nodes.size(); i++) {
        if (i > 0) sb += ' ';
        // A pipeline as an argument can only have come from parentheses, so they are put back.
        // Without them its commands would read as part of the outer one.
        if (n.nodes[i]->type == NT::Pipe) { sb += '('; write_pipe(*n.nodes[i], sb); sb += ')'; }
        else write_node(*n.nodes[i], sb);
      }
      break;
    case NT::Identifier: sb += n.text; break;
    case NT::Dot: sb += '.'; break;
    case NT::Nil: sb += "nil"; break;
    case NT::Field:
      for (auto& id : n.ident) sb += "." + id;
      break;
    case NT::Variable:
      for (size_t i = 0; i < n.ident.size(); i++) {
        if (i > 0) sb += '.';
        sb += n.ident[i];
      }
      break;
    case NT::Chain:
      // The operand of a chain needs its parentheses back for the same reason, as in (print 1).x.
      if (n.pipe->type == NT::Pipe) { sb += '('; write_pipe(*n.pipe, sb); sb += ')'; }
      else write_node(*n.pipe, sb);
      for (auto& f : n.ident) sb += "." + f;
      break;
    case NT::Bool: sb += n.boolean ? "true" : "false"; break;
    case NT::Number: case NT::String: sb += n.text; break;
    case NT::End: sb += "{{end}}"; break;
    case NT::Else: sb += "{{else}}"; break;
  }
}

std::string node_string(const Node& n) {
  std::string s;
  write_node(n, s);
  return s;
}

// Tells whether a tree would produce nothing worth keeping: no tree, comments, or white space
// only. add() uses it to let a real definition take the place of an empty one.
bool is_empty_tree(const Node* n) {
  if (!n) return true;
  switch (n->type) {
    case NT::Comment: return true;
    case NT::List:
      for (auto& c : n->nodes)
        if (!is_empty_tree(c.get())) return false;
      return true;
    case NT::Text:
      for (size_t i = 0; i < n->text.size();) {
        size_t w;
        char32_t r = decode_rune(std::string_view(n->text).substr(i), &w);
        // A broken byte decodes to U+FFFD and counts as content. Real U+FFFD characters count as
        // content too, as they are no white space.
        if (!(w == 1 && r == kRuneError) && is_unicode_space(r)) { i += w; continue; }
        return false;
      }
      return true;
    // Any action counts as content, even one that would print nothing.
    default: return false;
  }
}

}  // namespace

// The parsed body of one template, stored in Template::trees under the same name.
struct TmplTree {
  std::string name;
  NodeP root;
};

// A parsed template with all bodies defined in it. text must stay unchanged for as long as the
// trees are used: node positions are offsets into it, and during parsing the lexer reads it
// through a view.
struct Template {
  std::string parse_name;
  std::string text;
  std::map<std::string, std::unique_ptr<TmplTree>> trees;
};

// Defined here because delete needs the complete type, which only this side of the interface has.
void TemplateDeleter::operator()(Template* t) const { delete t; }

namespace {

// ---------------------------------------------------------------------------
// Parser

struct ParseError {
  std::string msg;
};

// Function names are checked while parsing, so a misspelled one is reported even in a branch that
// never runs. The list must match kBuiltins in Exec::find_builtin: a name only here would parse
// and then fail at execution, and one only there could not be used.
bool is_builtin(std::string_view name) {
  static const char* const kNames[] = {"and", "call", "html", "index", "slice", "js", "len", "not",
                                       "or", "print", "printf", "println", "urlquery", "eq", "ge",
                                       "gt", "le", "lt", "ne"};
  for (const char* k : kNames)
    if (name == k) return true;
  return false;
}

// What the parsers of all bodies in one text share. There is one lexer, so a nested body is read
// from where the outer parser stopped, and the outer one goes on after its {{end}}.
struct Parser {
  Lexer lex;
  std::string parse_name;
  std::map<std::string, std::unique_ptr<TmplTree>>* tree_set;
  int depth = 0;  // nesting of parentheses and blocks, across all trees
};

// One tree being parsed: the main text, a {{define}} body or a {{block}} body.
struct TreeParser {
  // Not owned. It points to the Parser in tmpl_parse, which outlives all the tree parsers.
  Parser* p;
  std::string name;
  NodeP root;
  // Look-ahead buffer, used from the top down: the next item is token[peek_count - 1], and
  // token[0] is the one lexed last. Three places are enough for the longest look-ahead, a
  // variable, a space and what follows.
  Item token[3];
  int peek_count = 0;
  // The names in scope. "$" is there from the start, since each execution of a body sets it. A
  // {{define}} or {{block}} body gets a TreeParser of its own and so cannot see the variables
  // around it.
  std::vector<std::string> vars{"$"};
  // The line where the current action began, or 0 outside actions. unexpected() names it when an
  // error turns up on a later line.
  int action_line = 0;
  // How many range bodies of this tree surround the current place. break and continue are refused
  // at 0, and a nested body starts again from 0.
  int range_depth = 0;

  explicit TreeParser(Parser* parser, std::string n) : p(parser), name(std::move(n)) {}


  // Error texts are built out of line so that the recursive functions keep
  // small stack frames.
  template <class F>
  [[noreturn, gnu::noinline, gnu::cold]] void fail(F&& make_msg) {
    errorf(make_msg());
  }
  [[noreturn]] void errorf(const std::string& msg) {
    // The line is that of the item lexed last, which after a look-ahead can lie beyond the item
    // the message is about.
    throw ParseError{"template: " + p->parse_name + ":" + itos(token[0].line) + ": " + msg};
  }

  // The buffer is used before the lexer. With items waiting, the count is lowered first and then
  // serves as the index of the item to return.
  Item next() {
    if (peek_count > 0) peek_count--;
    else token[0] = p->lex.next_item();
    return token[peek_count];
  }
  // Makes the item just returned by next available again. It is still in its place in token, so
  // raising the count is enough.
  void backup() { peek_count++; }
  // Puts back t1 in front of token[0], which must still hold the item read after it. The next two
  // calls of next return t1 and then token[0].
  void backup2(Item t1) {
    token[1] = std::move(t1);
    peek_count = 2;
  }
  // The same for three items, which come back in the order t2, t1, token[0]. The arguments are
  // thus given in reading order.
  void backup3(Item t2, Item t1) {
    token[1] = std::move(t1);
    token[2] = std::move(t2);
    peek_count = 3;
  }
  Item peek() {
    if (peek_count > 0) return token[peek_count - 1];
    peek_count = 1;
    token[0] = p->lex.next_item();
    return token[0];
  }
  Item next_non_space() {
    Item t;
    for (;;) {
      t = next();
      if (t.typ != It::Space) break;
    }
    return t;
  }
  // The spaces in front of the item are consumed for good; only the item itself is put back. Code
  // that must know whether there was a space has to call peek instead.
  Item peek_non_space() {
    Item t = next_non_space();
    backup();
    return t;
  }
  Item expect(It expected, const char* context) {
    Item t = next_non_space();
    if (t.typ != expected) unexpected(t, context);
    return t;
  }
  [[noreturn, gnu::noinline, gnu::cold]] void unexpected(const Item& t, const char* context) {
    // A lexer error arrives as an ordinary item, and its own text becomes the message. Nothing
    // about the context is added, except where the action began.
    if (t.typ == It::Error) {
      std::string extra;
      if (action_line != 0 && action_line != t.line) {
        extra = " in action started at " + p->parse_name + ":" + itos(action_line);
        // The first ten characters of extra are " in action". When the message already ends in "
        // action" they are cut off, which gives "unclosed action started at name:3" and avoids
        // saying the word twice.
        if (t.val.size() >= 7 && t.val.compare(t.val.size() - 7, 7, " action") == 0)
          extra = extra.substr(10);
      }
      fail([&] { return std::string(item_string(t) + extra); });
    }
    fail([&] { return std::string("unexpected " + item_string(t) + " in " + context); });
  }

  // Bounds the recursion of the parser, and with it the depth of the trees that node_string and
  // the destructor walk later. A throw skips the matching leave, which has no effect because it
  // ends the whole parse.
  void enter(const char* what) {
    if (p->depth >= kMaxParseDepth) fail([&] { return std::string(what); });
    p->depth++;
  }
  void leave() { p->depth--; }

  void add() {
    // Bodies with content must have different names. An empty one gives way to a later one, and a
    // later empty one is dropped without an error. So a text that holds only definitions and blank
    // lines can define a body under its own name, and the blank main text does not replace it.
    auto& slot = (*p->tree_set)[name];
    if (!slot || is_empty_tree(slot->root.get())) {
      slot = std::make_unique<TmplTree>(TmplTree{name, std::move(root)});
      return;
    }
    if (!is_empty_tree(root.get())) fail([&] { return std::string("template: multiple definition of template " + go_quote(name)); });
  }

  // The main text.
  void parse() {
    root = make(NT::List, peek().pos);
    while (peek().typ != It::Eof) {
      if (peek().typ == It::LeftDelim) {
        Item delim = next();
        // Definitions are looked for only here, at the top level, so a {{define}} inside another
        // block reaches action() and is refused as an unexpected keyword. Two items have been read
        // by now; when it is no definition, backup2 returns both.
        if (next_non_space().typ == It::Define) {
          // The name given here is a placeholder that parse_definition overwrites with the quoted
          // name.
          TreeParser def(p, "definition");
          def.parse_definition();
          continue;
        }
        backup2(std::move(delim));
      }
      NodeP n = text_or_action();
      // At the top level nothing is open that an end or else could belong to.
      if (n->type == NT::End || n->type == NT::Else) fail([&] { return std::string("unexpected " + node_string(*n)); });
      root->nodes.push_back(std::move(n));
    }
  }

  void parse_definition() {
    const char* context = "define clause";
    Item t = next_non_space();
    if (t.typ != It::String && t.typ != It::RawString) unexpected(t, context);
    if (!unquote(t.val, &name)) fail([&] { return std::string("invalid syntax"); });
    expect(It::RightDelim, context);
    NodeP end;
    root = item_list(&end);
    // item_list stops at an else as well as at an end, but a definition has no second branch.
    if (end->type != NT::End) fail([&] { return std::string("unexpected " + node_string(*end) + " in " + context); });
    add();
  }

  // Parses up to the {{end}} or {{else}} of the block around it. That closing node is handed back
  // through next_node and is not put in the list, so the caller can decide whether it fits.
  // Reaching the end of the text means that a block was left open.
  NodeP item_list(NodeP* next_node) {
    NodeP list = make(NT::List, peek_non_space().pos);
    while (peek_non_space().typ != It::Eof) {
      NodeP n = text_or_action();
      if (n->type == NT::End || n->type == NT::Else) {
        *next_node = std::move(n);
        return list;
      }
      list->nodes.push_back(std::move(n));
    }
    fail([&] { return std::string("unexpected EOF"); });
  }

  NodeP text_or_action() {
    // Outside actions the lexer produces no Space items; white space there is part of a Text item,
    // so nothing is lost by skipping them.
    Item t = next_non_space();
    switch (t.typ) {
      case It::Text: {
        NodeP n = make(NT::Text, t.pos);
        n->text = std::move(t.val);
        return n;
      }
      case It::LeftDelim: {
        action_line = t.line;
        // Resets the line when action() returns and also when it throws. The error text is made
        // before the stack unwinds, so it still sees the line of the action.
        struct Clear {
          int& l;
          ~Clear() { l = 0; }
        } clear{action_line};
        return action();
      }
      case It::Comment: {
        NodeP n = make(NT::Comment, t.pos);
        n->text = std::move(t.val);
        return n;
      }
      default:
        unexpected(t, "input");
    }
  }

  // Reads what follows the left delimiter. A keyword picks its own parser; everything else is a
  // pipeline whose value is printed.
  NodeP action() {
    Item t = next_non_space();
    switch (t.typ) {
      case It::Block: return block_control();
      case It::Break: return break_control(t.pos, "{{break}}", NT::Break);
      case It::Continue: return break_control(t.pos, "{{continue}}", NT::Continue);
      case It::Else: return else_control();
      case It::End: return make(NT::End, expect(It::RightDelim, "end").pos);
      case It::If: return control(NT::If, "if");
      case It::Range: return control(NT::Range, "range");
      case It::Template: return template_control();
      case It::With: return control(NT::With, "with");
      default: break;
    }
    // The item was no keyword, so it belongs to the pipeline and is put back before that is
    // parsed.
    backup();
    Item first = peek();
    NodeP n = make(NT::Action, first.pos);
    n->pipe = pipeline("command", It::RightDelim);
    return n;
  }

  NodeP break_control(size_t pos, const char* what, NT type) {
    Item t = next_non_space();
    if (t.typ != It::RightDelim) unexpected(t, what);
    // Refusing these outside a range here is what lets walk_template ignore the Flow that a body
    // returns.
    if (range_depth == 0) fail([&] { return std::string(std::string(what) + " outside {{range}}"); });
    return make(type, pos);
  }

  NodeP else_control() {
    Item pk = peek_non_space();
    // For "else if" and "else with" the second keyword is left unread. control() then looks at it
    // and decides whether it may follow the block that is open.
    if (pk.typ == It::If || pk.typ == It::With) return make(NT::Else, pk.pos);
    Item t = expect(It::RightDelim, "else");
    return make(NT::Else, t.pos);
  }

  NodeP control(NT type, const char* context) {
    enter("max nesting depth exceeded");
    // Variables declared in the pipeline or in the body are cut off again at the end of the block.
    // They stay visible in the else branch, as at execution.
    size_t mark = vars.size();
    NodeP n = make(type, 0);
    n->pipe = pipeline(context, It::RightDelim);
    n->pos = n->pipe->pos;
    // Raised for the body only. A break in the else branch of a range belongs to the range around
    // it, and without one it is refused.
    if (type == NT::Range) range_depth++;
    NodeP next_node;
    n->list = item_list(&next_node);
    if (type == NT::Range) range_depth--;
    if (next_node->type == NT::Else) {
      // The chained block is parsed as a whole, with its own {{end}}, into an else list of one
      // node. That single {{end}} closes the outer block too, so none is expected here. An if can
      // be chained only to an if, and a with only to a with.
      if (type == NT::If && peek().typ == It::If) {
        next();
        n->else_list = make(NT::List, next_node->pos);
        n->else_list->nodes.push_back(control(NT::If, "if"));
      } else if (type == NT::With && peek().typ == It::With) {
        next();
        n->else_list = make(NT::List, next_node->pos);
        n->else_list->nodes.push_back(control(NT::With, "with"));
      } else {
        n->else_list = item_list(&next_node);
        // A second else ends up here, since item_list stops at it.
        if (next_node->type != NT::End) fail([&] { return std::string("expected end; found " + node_string(*next_node)); });
      }
    }
    vars.resize(mark);
    leave();
    return n;
  }

  std::string template_name(const Item& t, const char* context) {
    if (t.typ != It::String && t.typ != It::RawString) unexpected(t, context);
    std::string s;
    if (!unquote(t.val, &s)) fail([&] { return std::string("invalid syntax"); });
    return s;
  }

  // {{block "x" pipe}} body {{end}} is a definition of x and a call of it at the same place. The
  // body goes to the shared set of trees, and the node returned is an ordinary Template node.
  NodeP block_control() {
    const char* context = "block clause";
    Item t = next_non_space();
    std::string nm = template_name(t, context);
    NodeP pipe = pipeline(context, It::RightDelim);
    // The body is parsed by a new TreeParser, but the depth is counted in the shared Parser, so
    // nested blocks cannot get round the limit.
    enter("max nesting depth exceeded");
    TreeParser block(p, nm);
    NodeP end;
    block.root = block.item_list(&end);
    if (end->type != NT::End) fail([&] { return std::string("unexpected " + node_string(*end) + " in " + context); });
    block.add();
    leave();
    NodeP n = make(NT::Template, t.pos);
    n->text = std::move(nm);
    n->pipe = std::move(pipe);
    return n;
  }

  NodeP template_control() {
    const char* context = "template clause";
    Item t = next_non_space();
    std::string nm = template_name(t, context);
    // The pipeline is optional. Left null, it makes walk_template call the body with no value as
    // its dot.
    NodeP pipe;
    if (next_non_space().typ != It::RightDelim) {
      backup();
      pipe = pipeline(context, It::RightDelim);
    }
    NodeP n = make(NT::Template, t.pos);
    n->text = std::move(nm);
    n->pipe = std::move(pipe);
    return n;
  }

  // ident[0] keeps its leading "$", which is how the names in vars are stored too. Any further
  // parts would be field names.
  NodeP new_variable(size_t pos, const std::string& name_text) {
    NodeP v = make(NT::Variable, pos);
    size_t b = 0;
    for (;;) {
      size_t e = name_text.find('.', b);
      v->ident.push_back(name_text.substr(b, e == std::string::npos ? std::string::npos : e - b));
      if (e == std::string::npos) break;
      b = e + 1;
    }
    return v;
  }

  NodeP pipeline(const char* context, It end) {
    Item first = peek_non_space();
    NodeP pipe = make(NT::Pipe, first.pos);
  decls:
    // A variable at the start may begin a declaration or just be used. Up to two more items are
    // read to find out, and if no sign follows, all of them are put back in order.
    if (Item v = peek_non_space(); v.typ == It::Variable) {
      next();
      // peek keeps the space, which peek_non_space then throws away. The copy is needed for
      // putting it back, because the space decides whether $x .a is two arguments or $x.a is one.
      Item after = peek();
      Item nx = peek_non_space();
      if (nx.typ == It::Assign || nx.typ == It::Declare) {
        pipe->is_assign = nx.typ == It::Assign;
        next_non_space();
        pipe->decl.push_back(new_variable(v.pos, v.val));
        // The name comes into scope before the commands are parsed. It is added for "=" as well,
        // so an assignment to a name that was never declared passes here and is reported by
        // set_var at execution.
        vars.push_back(v.val);
      } else if (nx.typ == It::Char && nx.val == ",") {
        next_non_space();
        pipe->decl.push_back(new_variable(v.pos, v.val));
        vars.push_back(v.val);
        // Only range takes two variables. After the first comma decl holds one entry and parsing
        // returns to decls for the second. The items allowed besides a variable make an unfinished
        // list fail later, with the usual message.
        if (strcmp(context, "range") == 0 && pipe->decl.size() < 2) {
          It k = peek_non_space().typ;
          if (k == It::Variable || k == It::RightDelim || k == It::RightParen) goto decls;
          fail([&] { return std::string("range can only initialize variables"); });
        }
        fail([&] { return std::string("too many declarations in ") + context; });
      } else if (after.typ == It::Space) {
        backup3(std::move(v), std::move(after));
      } else {
        backup2(std::move(v));
      }
    }
    for (;;) {
      Item t = next_non_space();
      // The closing item is consumed here. Which one it is depends on the caller: a right
      // delimiter for an action, a right parenthesis for a nested pipeline.
      if (t.typ == end) {
        check_pipeline(*pipe, context);
        return pipe;
      }
      switch (t.typ) {
        case It::Bool: case It::CharConstant: case It::Complex: case It::Dot: case It::Field:
        case It::Identifier: case It::Number: case It::Nil: case It::RawString: case It::String:
        case It::Variable: case It::LeftParen:
          // Put back, since the item just looked at is the first word of the command.
          backup();
          pipe->nodes.push_back(command());
          break;
        default:
          unexpected(t, context);
      }
    }
  }

  // Each stage after the first receives the value before it as a last argument, so it must be
  // something that can take one. A literal cannot: in {{1 | 2}} i is 1 and the message names stage
  // 2.
  void check_pipeline(const Node& pipe, const char* context) {
    if (pipe.nodes.empty()) fail([&] { return std::string("missing value for ") + context; });
    for (size_t i = 1; i < pipe.nodes.size(); i++) {
      switch (pipe.nodes[i]->nodes[0]->type) {
        case NT::Bool: case NT::Dot: case NT::Nil: case NT::Number: case NT::String:
          fail([&] { return std::string("non executable command in pipeline stage " + itos(static_cast<int64_t>(i) + 1)); });
        default: break;
      }
    }
  }

  // Reads operands separated by spaces up to a bar or the end of the pipeline. The bar is consumed
  // here, while a closing item is put back for pipeline() to compare with the one it expects.
  NodeP command() {
    NodeP cmd = make(NT::Command, peek_non_space().pos);
    for (;;) {
      peek_non_space();
      NodeP op = operand();
      if (op) cmd->nodes.push_back(std::move(op));
      Item t = next();
      // Only a space leads on to another operand, so two of them written together, such as 1"a",
      // end in the error below.
      if (t.typ == It::Space) continue;
      if (t.typ == It::RightDelim || t.typ == It::RightParen) backup();
      else if (t.typ != It::Pipe) unexpected(t, "operand");
      break;
    }
    if (cmd->nodes.empty()) fail([&] { return std::string("empty command"); });
    return cmd;
  }

  NodeP operand() {
    NodeP node = term();
    if (!node) return node;
    // A field item directly after a term belongs to it. A space in between would be an item of its
    // own and stop this, so .a .b stays two operands.
    if (peek().typ == It::Field) {
      NodeP chain = make(NT::Chain, peek().pos);
      while (peek().typ == It::Field) chain->ident.push_back(next().val.substr(1));
      // Fields after a field or a variable are merged into one node, so .a.b has the parts a and
      // b. After a parenthesized pipeline or a function the term is kept as the operand of a Chain
      // node.
      switch (node->type) {
        case NT::Field: {
          NodeP f = make(NT::Field, chain->pos);
          f->ident = node->ident;
          for (auto& id : chain->ident) f->ident.push_back(id);
          return f;
        }
        case NT::Variable: {
          NodeP v = make(NT::Variable, chain->pos);
          v->ident = node->ident;
          for (auto& id : chain->ident) v->ident.push_back(id);
          return v;
        }
        // Literals, nil and the bare dot have no fields that could be named this way, so this is
        // reported while parsing.
        case NT::Bool: case NT::String: case NT::Number: case NT::Nil: case NT::Dot:
          fail([&] { return std::string("unexpected . after term " + go_quote(node_string(*node))); });
        default:
          chain->pipe = std::move(node);
          return chain;
      }
    }
    return node;
  }

  // Reads the smallest unit of a command. When the item cannot start one it is put back and null
  // is returned, and the caller reports it with its own context.
  NodeP term() {
    Item t = next_non_space();
    switch (t.typ) {
      case It::Identifier: {
        if (!is_builtin(t.val)) fail([&] { return std::string("function " + go_quote(t.val) + " not defined"); });
        NodeP n = make(NT::Identifier, t.pos);
        n->text = std::move(t.val);
        return n;
      }
      case It::Dot: return make(NT::Dot, t.pos);
      case It::Nil: return make(NT::Nil, t.pos);
      case It::Variable: {
        NodeP v = new_variable(t.pos, t.val);
        // The names are searched one after the other; which declaration is meant does not matter
        // here, only that there is one. The executor does the real lookup.
        for (auto& name : vars)
          if (name == v->ident[0]) return v;
        fail([&] { return std::string("undefined variable " + go_quote(v->ident[0])); });
      }
      case It::Field: {
        NodeP n = make(NT::Field, t.pos);
        n->ident.push_back(t.val.substr(1));
        return n;
      }
      case It::Bool: {
        NodeP n = make(NT::Bool, t.pos);
        n->boolean = t.val == "true";
        return n;
      }
      case It::CharConstant: case It::Complex: case It::Number: {
        NodeP n = make(NT::Number, t.pos);
        n->text = t.val;
        std::string err = parse_number(t.val, t.typ, &n->num);
        if (!err.empty()) fail([&] { return std::string(err); });
        return n;
      }
      case It::LeftParen: {
        // Parentheses are one of the two ways to nest without limit, the other being blocks, so
        // both count towards the same depth.
        enter("max expression depth exceeded");
        NodeP n = pipeline("parenthesized pipeline", It::RightParen);
        leave();
        return n;
      }
      case It::String: case It::RawString: {
        NodeP n = make(NT::String, t.pos);
        if (!unquote(t.val, &n->str)) fail([&] { return std::string("invalid syntax"); });
        n->text = std::move(t.val);
        return n;
      }
      default:
        backup();
        return nullptr;
    }
  }

  // The value of a number literal; an error text when it has none.
  static std::string parse_number(const std::string& text, It typ, Number* n) {
    if (typ == It::CharConstant) {
      // The opening quote is cut off and one character is decoded. After it exactly the closing
      // quote must be left, so 'ab' is malformed.
      std::string_view s = std::string_view(text).substr(1);
      int64_t v;
      bool mb;
      if (!unquote_char(s, '\'', &v, &mb)) return "invalid syntax";
      if (s != "'") return "malformed character constant: " + text;
      n->i = v;
      n->u = static_cast<uint64_t>(v);
      n->f = static_cast<double>(v);
      n->is_int = n->is_uint = n->is_float = true;
      return "";
    }
    if (typ == It::Complex) {
      // Two numbers back to back: find where the second one starts.
      Lexer l;
      // The lexer's own scanner finds the border, so the two agree on it. For 1+2i it stops at
      // position 1; the real part is "1" and the imaginary part "+2", with the final 'i' left off.
      l.input = text;
      l.scan_number();
      std::string_view re = std::string_view(text).substr(0, l.pos);
      std::string_view im = std::string_view(text).substr(l.pos, text.size() - l.pos - 1);
      double a, b;
      if (!parse_complex_part(re, &a) || !parse_complex_part(im, &b))
        return "illegal number syntax: " + go_quote(text);
      n->is_complex = true;
      n->re = a;
      n->im = b;
      return "";
    }
    // A single number with 'i' is purely imaginary. If the part before it does not convert, the
    // text goes on to the tests below and fails there, since no other form ends in 'i'.
    if (!text.empty() && text.back() == 'i') {
      double f;
      if (parse_float(std::string_view(text).substr(0, text.size() - 1), &f)) {
        n->is_complex = true;
        n->re = 0;
        n->im = f;
        return "";
      }
    }
    uint64_t u;
    // The integer readings are tried first and separately: -5 fits only int64_t,
    // 18446744073709551615 fits only uint64_t, and 5 fits both. A float reading is derived from
    // whichever succeeded.
    if (parse_uint0(text, &u)) {
      n->is_uint = true;
      n->u = u;
    }
    int64_t i;
    if (parse_int0(text, &i)) {
      n->is_int = true;
      n->i = i;
      // parse_uint0 takes no sign, so -0 and +0 failed above although their value fits.
      if (i == 0) {
        n->is_uint = true;
        n->u = 0;
      }
    }
    if (n->is_int) {
      n->is_float = true;
      n->f = static_cast<double>(n->i);
    } else if (n->is_uint) {
      n->is_float = true;
      n->f = static_cast<double>(n->u);
    } else {
      double f;
      if (parse_float(text, &f)) {
        // The text has digits only and still failed as an integer, so it is too large. Reporting
        // that is clearer than silently using a rounded float.
        if (text.find_first_of(".eEpP") == std::string::npos) return "integer overflow: " + go_quote(text);
        n->is_float = true;
        n->f = f;
        // A float with a whole value is marked as an integer too, as 1e3 is 1000. The range is
        // tested before the cast because converting a double that does not fit is undefined.
        // ideal_constant still treats 1e3 as a float, by its spelling.
        if (f >= -9223372036854775808.0 && f < 9223372036854775808.0 && static_cast<double>(static_cast<int64_t>(f)) == f) {
          n->is_int = true;
          n->i = static_cast<int64_t>(f);
        }
        if (f >= 0 && f < 18446744073709551616.0 && static_cast<double>(static_cast<uint64_t>(f)) == f) {
          n->is_uint = true;
          n->u = static_cast<uint64_t>(f);
        }
      }
    }
    if (!n->is_int && !n->is_uint && !n->is_float) return "illegal number syntax: " + go_quote(text);
    return "";
  }

  static bool parse_complex_part(std::string_view s, double* out) { return parse_float(s, out); }
};

}  // namespace

// Parses text into its main tree and the bodies it defines. Any failure returns null, with the
// reason in err when err is given; the partly filled Template is freed on the way out.
TemplatePtr tmpl_parse(const std::string& name, const std::string& text, std::string* err) {
  TemplatePtr t(new Template);
  t->parse_name = name;
  t->text = text;
  Parser p;
  // The lexer views the copy inside the Template and not the caller's string, so t->text must be
  // set before this line and not touched while parsing goes on.
  p.lex.input = t->text;
  p.parse_name = name;
  p.tree_set = &t->trees;
  try {
    TreeParser main(&p, name);
    main.parse();
    // The main tree is added last, when all definitions are known, and goes through the same check
    // for duplicates under the name of the template.
    main.add();
  } catch (const ParseError& e) {
    if (err) *err = e.msg;
    return nullptr;
  } catch (const std::bad_alloc&) {
    if (err) *err = "template: " + name + ": out of memory";
    return nullptr;
  }
  return t;
}

namespace {

// ---------------------------------------------------------------------------
// Values. The data is a string; numbers, booleans and the like come from
// literals and functions. None is "no value" (also what nil becomes once
// passed to a function); Missing marks an absent piped argument.

enum class VK { Missing, None, String, Int, Uint8, Float, Complex, Bool };

// A value during execution. kind says which fields count: i for Int and Uint8, f for Float, f and
// im together for Complex. Strings are shared and never changed, so passing a value around copies
// a pointer and not the text.
struct Value {
  VK kind = VK::None;
  bool b = false;
  int64_t i = 0;  // Int, Uint8
  double f = 0, im = 0;
  // Set for strings only. sv() dereferences it without a check, so kind must be tested first.
  std::shared_ptr<const std::string> s;

  static Value str(std::string v) {
    Value x;
    x.kind = VK::String;
    x.s = std::make_shared<const std::string>(std::move(v));
    return x;
  }
  static Value integer(int64_t v, VK k = VK::Int) {
    Value x;
    x.kind = k;
    x.i = v;
    return x;
  }
  static Value boolean(bool v) {
    Value x;
    x.kind = VK::Bool;
    x.b = v;
    return x;
  }
  static Value floating(double v) {
    Value x;
    x.kind = VK::Float;
    x.f = v;
    return x;
  }
  // Marks that nothing was piped in. It must differ from None, because a piped "no value" is a
  // real argument and counts towards the number a function receives.
  static Value missing() {
    Value x;
    x.kind = VK::Missing;
    return x;
  }
  bool valid() const { return kind != VK::None && kind != VK::Missing; }
  const std::string& sv() const { return *s; }
};

// The names are those of the reference engine's language, since they appear in error texts and in
// the %T output.
const char* type_name(const Value& v) {
  switch (v.kind) {
    case VK::String: return "string";
    case VK::Int: return "int";
    case VK::Uint8: return "uint8";
    case VK::Float: return "float64";
    case VK::Complex: return "complex128";
    case VK::Bool: return "bool";
    default: return "<nil>";
  }
}

// What if, with, and, or and not go by: zero, the empty string, false and no value are false. A
// complex number is true when either part is not zero.
bool truth(const Value& v) {
  switch (v.kind) {
    case VK::String: return !v.sv().empty();
    case VK::Int: case VK::Uint8: return v.i != 0;
    case VK::Float: return v.f != 0;
    case VK::Complex: return v.f != 0 || v.im != 0;
    case VK::Bool: return v.b;
    default: return false;
  }
}

// A finished message that already carries its place in the template. FuncError below has the bare
// reason, because the code that throws it does not know which node is being executed.
struct ExecError {
  std::string msg;
};
// A plain message, wrapped with the location by the executor.
struct FuncError {
  std::string msg;
};

// ---------------------------------------------------------------------------
// printf and friends

const char kLDigits[] = "0123456789abcdefx";
// Index 16 is the letter of the 0x or 0X prefix and no digit. fmt_integer and fmt_sx read it from
// there, so the letter case of the prefix follows that of the digits.
const char kUDigits[] = "0123456789ABCDEFX";

// The flags, width and precision of one directive, and the functions that apply them. It writes to
// the buffer of the Printer that owns it. The flags stay set until clear_flags, so each new
// directive must begin with that call.
struct Fmt {
  std::string* buf = nullptr;
  bool wid_present = false, prec_present = false, minus = false, plus = false, sharp = false,
       space = false, zero = false, plus_v = false, sharp_v = false;
  int wid = 0, prec = 0;

  void clear_flags() {
    wid_present = prec_present = minus = plus = sharp = space = zero = plus_v = sharp_v = false;
    wid = prec = 0;
  }
  void write_padding(int n) {
    if (n <= 0) return;
    // Zeros are used only on the left. With the minus flag the padding follows the text, where
    // zeros would change a number.
    buf->append(static_cast<size_t>(n), zero && !minus ? '0' : ' ');
  }
  void pad(std::string_view b) {
    if (!wid_present || wid == 0) {
      *buf += b;
      return;
    }
    // Measured in characters and not in bytes, so that text with accents lines up. A negative
    // result, for text wider than the field, makes write_padding do nothing and the text is kept
    // whole.
    int width = wid - static_cast<int>(rune_count(b));
    if (!minus) {
      write_padding(width);
      *buf += b;
    } else {
      *buf += b;
      write_padding(width);
    }
  }
  std::string_view truncate(std::string_view s) const {
    if (prec_present) return truncate_runes(s, static_cast<size_t>(prec));
    return s;
  }
  void fmt_s(std::string_view s) { pad(truncate(s)); }
  void fmt_boolean(bool v) { pad(v ? "true" : "false"); }

  void fmt_integer(uint64_t u, int base, bool is_signed, char32_t verb, const char* digits) {
    bool negative = is_signed && static_cast<int64_t>(u) < 0;
    // Negating in unsigned arithmetic gives the right magnitude for the smallest int64_t too,
    // which has no positive counterpart.
    if (negative) u = 0 - u;
    int p = 0;
    if (prec_present) {
      p = prec;
      // An explicit precision of 0 prints the value 0 as nothing, leaving only the width, filled
      // with spaces even when the zero flag is set.
      if (p == 0 && u == 0) {
        bool old = zero;
        zero = false;
        write_padding(wid);
        zero = old;
        return;
      }
    } else if (zero && !minus && wid_present) {
      // Zero padding is done by asking for more digits, with one place kept for the sign. %05d of
      // -42 has p 4, which gives 0042 and then -0042.
      p = wid;
      if (negative || plus || space) p--;
    }
    // The digits are produced from the last to the first, so everything that belongs in front is
    // appended behind them, also backwards: "b0" ends up as 0b. The final reversal puts it all in
    // order, with the sign first.
    std::string d;
    do {
      d += digits[u % static_cast<unsigned>(base)];
      u /= static_cast<unsigned>(base);
    } while (u != 0);
    while (static_cast<int>(d.size()) < p) d += '0';
    if (sharp) {
      if (base == 2) d += "b0";
      else if (base == 8) { if (d.back() != '0') d += '0'; }
      else if (base == 16) { d += digits[16]; d += '0'; }
    }
    if (verb == 'O') d += "o0";
    if (negative) d += '-';
    else if (plus) d += '+';
    else if (space) d += ' ';
    std::string out(d.rbegin(), d.rend());
    // The zeros are already among the digits, and any padding left to do must be spaces. The flag
    // is put back because the caller may still use it.
    bool old = zero;
    zero = false;
    pad(out);
    zero = old;
  }

  void fmt_unicode(uint64_t u) {
    // At least four digits, more only by an explicit precision: 64 is shown as U+0040, and with
    // the sharp flag as U+0040 '@'.
    int p = 4;
    if (prec_present && prec > 4) p = prec;
    std::string hex;
    uint64_t v = u;
    do {
      hex += kUDigits[v & 0xF];
      v >>= 4;
    } while (v != 0);
    while (static_cast<int>(hex.size()) < p) hex += '0';
    std::string out = "U+" + std::string(hex.rbegin(), hex.rend());
    if (sharp && u <= kMaxRune && is_print(static_cast<char32_t>(u))) {
      out += " '";
      append_rune(out, static_cast<int64_t>(u));
      out += "'";
    }
    bool old = zero;
    zero = false;
    pad(out);
    zero = old;
  }

  void fmt_c(uint64_t c) {
    std::string s;
    // A negative integer arrives here as a huge unsigned one, so this one comparison replaces both
    // kinds of bad value by U+FFFD.
    append_rune(s, c > kMaxRune ? kRuneError : static_cast<int64_t>(c));
    pad(s);
  }
  void fmt_qc(uint64_t c) {
    pad(go_quote_rune(c > kMaxRune ? kRuneError : static_cast<int64_t>(c), plus));
  }

  void fmt_sx(std::string_view s, const char* digits) {
    size_t length = s.size();
    // The precision counts bytes of the input here, not characters and not digits, because the
    // form shows bytes.
    if (prec_present && static_cast<size_t>(prec) < length) length = static_cast<size_t>(prec);
    // The final width must be known before the first byte is written, to pad on the left. "ab"
    // with both the space and the sharp flag is 0x61 0x62: twice 2 digits, doubled for the
    // prefixes, plus one space, which makes 9.
    int width = static_cast<int>(2 * length);
    if (width > 0) {
      if (space) {
        if (sharp) width *= 2;
        width += static_cast<int>(length) - 1;
      } else if (sharp) {
        width += 2;
      }
    } else {
      // An empty string has no digits and gets no prefix either, just the padding.
      if (wid_present) write_padding(wid);
      return;
    }
    if (wid_present && wid > width && !minus) write_padding(wid - width);
    if (sharp) { *buf += '0'; *buf += digits[16]; }
    for (size_t i = 0; i < length; i++) {
      if (space && i > 0) {
        *buf += ' ';
        if (sharp) { *buf += '0'; *buf += digits[16]; }
      }
      unsigned char c = s[i];
      *buf += digits[c >> 4];
      *buf += digits[c & 0xF];
    }
    if (wid_present && wid > width && minus) write_padding(wid - width);
  }

  void fmt_q(std::string_view s) {
    // Cut before quoting, so the precision counts characters of the value and neither its quotes
    // nor its escapes.
    s = truncate(s);
    // The sharp flag asks for a raw literal, which is possible only when nothing in the text needs
    // an escape. The plus flag, in the fallback, restricts the quoted form to ASCII.
    if (sharp && can_backquote(s)) {
      pad("`" + std::string(s) + "`");
      return;
    }
    pad(go_quote(s, plus));
  }

  void fmt_float(double v, char verb, int p) {
    // p is the default of the verb, where -1 means the shortest form; a precision in the directive
    // replaces it.
    if (prec_present) p = prec;
    std::string num = format_float(v, verb, p);
    // From here on num always starts with a sign, so that num[1] is the first digit, or the letter
    // of Inf or NaN. A plus that nobody asked for is removed again at the end.
    if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
    if (space && num[0] == '+' && !plus) num[0] = ' ';
    // Infinity and NaN are padded with spaces even under the zero flag, because zeros in front of
    // a word make no sense. NaN loses its sign unless the plus or space flag asked for one.
    if (num[1] == 'I' || num[1] == 'N') {
      bool old = zero;
      zero = false;
      if (num[1] == 'N' && !space && !plus) num = num.substr(1);
      pad(num);
      zero = old;
      return;
    }
    // The sharp flag keeps the point and the trailing zeros. digits is the number of significant
    // digits still owed: 1.5 with the default of 6 uses up two, so four zeros are added and
    // 1.50000 comes out.
    if (sharp && verb != 'b') {
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') digits = p == -1 ? 6 : p;
      std::string tail;
      bool has_dot = false, nonzero = false;
      for (size_t i = 1; i < num.size(); i++) {
        char c = num[i];
        if (c == '.') { has_dot = true; continue; }
        // The exponent is set aside, since the point and the zeros have to go before it, and is
        // put back at the end. In the x forms an 'e' is a digit and does not start the exponent.
        if (c == 'p' || c == 'P') { tail = num.substr(i); num.resize(i); break; }
        if ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X') { tail = num.substr(i); num.resize(i); break; }
        if (c != '0') nonzero = true;
        if (nonzero) digits--;
      }
      if (!has_dot) {
        // A plain 0 has no digit that counted as significant in the loop, but it stands for one.
        if (num.size() == 2 && num[1] == '0') digits--;
        num += '.';
      }
      while (digits > 0) { num += '0'; digits--; }
      num += tail;
    }
    if (plus || num[0] != '+') {
      // The sign goes first and the zeros after it: %+07.2f of 1.5 gives +001.50. Plain padding
      // would put the zeros in front of the sign.
      if (zero && !minus && wid_present && wid > static_cast<int>(num.size())) {
        *buf += num[0];
        write_padding(wid - static_cast<int>(num.size()));
        buf->append(num, 1);
        return;
      }
      pad(num);
      return;
    }
    pad(std::string_view(num).substr(1));
  }
};

// Collects the output of one print, printf or println call. Mistakes in a format do not stop it;
// they are written into the text as %!verb(...) marks. The exception is the size limit, which
// throws FuncError.
struct Printer {
  std::string buf;
  Fmt fmt;
  const Value* arg = nullptr;
  bool reordered = false, good_arg_num = true;
  // The caller of a builtin lowers this to what is left of the execution's byte budget.
  uint64_t limit = kMaxBytes;

  Printer() { fmt.buf = &buf; }

  // Looks at the size after text was added. The directives that could add a great deal at once are
  // therefore tested before they write, in print_arg and fmt_float.
  void check() {
    if (buf.size() > limit) throw FuncError{"output limit exceeded"};
  }

  // Shows a verb that does not fit its argument, together with the type and value: %d of "a" gives
  // %!d(string=a). The value is printed with 'v', which every kind accepts, so this does not call
  // itself again.
  void bad_verb(char32_t verb) {
    buf += "%!";
    append_rune(buf, verb);
    buf += '(';
    if (arg && arg->valid()) {
      buf += type_name(*arg);
      buf += '=';
      print_arg(*arg, 'v');
    } else {
      buf += "<nil>";
    }
    buf += ')';
  }

  void fmt_integer(uint64_t v, bool is_signed, char32_t verb) {
    switch (verb) {
      case 'v':
        // The Go-syntax form shows unsigned numbers in hexadecimal with a prefix, so a byte taken
        // from a string with index prints as 0x61 for 'a'.
        if (fmt.sharp_v && !is_signed) {
          bool old = fmt.sharp;
          fmt.sharp = true;
          fmt.fmt_integer(v, 16, false, verb, kLDigits);
          fmt.sharp = old;
        }
        else fmt.fmt_integer(v, 10, is_signed, verb, kLDigits);
        break;
      case 'd': fmt.fmt_integer(v, 10, is_signed, verb, kLDigits); break;
      case 'b': fmt.fmt_integer(v, 2, is_signed, verb, kLDigits); break;
      case 'o': case 'O': fmt.fmt_integer(v, 8, is_signed, verb, kLDigits); break;
      case 'x': fmt.fmt_integer(v, 16, is_signed, verb, kLDigits); break;
      case 'X': fmt.fmt_integer(v, 16, is_signed, verb, kUDigits); break;
      case 'c': fmt.fmt_c(v); break;
      case 'q': fmt.fmt_qc(v); break;
      case 'U': fmt.fmt_unicode(v); break;
      default: bad_verb(verb);
    }
  }

  bool float_verb_ok(char32_t verb) {
    switch (verb) {
      case 'v': case 'b': case 'g': case 'G': case 'x': case 'X': case 'f': case 'F': case 'e': case 'E':
        return true;
    }
    return false;
  }

  void fmt_float(double v, char32_t verb) {
    // Room for what a huge precision or width asks for, before making it.
    uint64_t need = static_cast<uint64_t>(fmt.prec_present ? fmt.prec : 0) + static_cast<uint64_t>(fmt.wid) + 400;
    if (buf.size() + need > limit) throw FuncError{"output limit exceeded"};
    switch (verb) {
      case 'v': fmt.fmt_float(v, 'g', -1); break;
      case 'b': case 'g': case 'G': case 'x': case 'X': fmt.fmt_float(v, static_cast<char>(verb), -1); break;
      case 'f': case 'e': case 'E': case 'F': fmt.fmt_float(v, static_cast<char>(verb), 6); break;
      default: bad_verb(verb);
    }
  }

  void print_arg(const Value& a, char32_t verb) {
    // Remembered for bad_verb, which the helpers call without passing the value along.
    arg = &a;
    bool numeric = a.kind == VK::Int || a.kind == VK::Uint8 || a.kind == VK::Float || a.kind == VK::Complex;
    // Width and precision can each ask for a great many characters from a very short format, so
    // the size is tested before the padding is made and not after.
    uint64_t need = buf.size() + static_cast<uint64_t>(fmt.wid) + (numeric && fmt.prec_present ? static_cast<uint64_t>(fmt.prec) : 0);
    if (need > limit) throw FuncError{"output limit exceeded"};
    // No value can be shown by %v and %T; for other verbs it is a mismatch like any wrong type.
    // The tests below can then rely on a real kind.
    if (!a.valid()) {
      if (verb == 'T' || verb == 'v') fmt.pad("<nil>");
      else bad_verb(verb);
      return;
    }
    if (verb == 'T') {
      fmt.fmt_s(type_name(a));
      return;
    }
    if (verb == 'p') {
      bad_verb(verb);
      return;
    }
    switch (a.kind) {
      case VK::Bool:
        if (verb == 't' || verb == 'v') fmt.fmt_boolean(a.b);
        else bad_verb(verb);
        break;
      case VK::Float: fmt_float(a.f, verb); break;
      case VK::Complex:
        if (!float_verb_ok(verb)) {
          bad_verb(verb);
          break;
        } else {
          // The plus flag is forced on for the imaginary part, so that a sign always separates the
          // two, as in (1+2i). The caller's flag is restored afterwards.
          bool old = fmt.plus;
          buf += '(';
          fmt_float(a.f, verb);
          fmt.plus = true;
          fmt_float(a.im, verb);
          buf += "i)";
          fmt.plus = old;
        }
        break;
      case VK::Int: fmt_integer(static_cast<uint64_t>(a.i), true, verb); break;
      // Uint8 is kept in the same int64_t field, but passed on as unsigned, which selects the
      // hexadecimal form in %#v.
      case VK::Uint8: fmt_integer(static_cast<uint64_t>(a.i), false, verb); break;
      case VK::String:
        switch (verb) {
          case 'v':
            if (fmt.sharp_v) fmt.fmt_q(a.sv());
            else fmt.fmt_s(a.sv());
            break;
          case 's': fmt.fmt_s(a.sv()); break;
          case 'x': fmt.fmt_sx(a.sv(), kLDigits); break;
          case 'X': fmt.fmt_sx(a.sv(), kUDigits); break;
          case 'q': fmt.fmt_q(a.sv()); break;
          default: bad_verb(verb);
        }
        break;
      default: break;
    }
  }

  // Decimal number in s[start:end); overlong numbers are not numbers.
  static bool parsenum(std::string_view s, size_t start, size_t end, int* num, size_t* newi) {
    *num = 0;
    bool isnum = false;
    if (start >= end) {
      *newi = end;
      return false;
    }
    size_t i = start;
    for (; i < end && s[i] >= '0' && s[i] <= '9'; i++) {
      // Tested before the next digit is added, so num cannot overflow an int: at most 1000000 is
      // multiplied by ten. Giving up sets newi to the end, which skips the rest of the format, and
      // do_printf then reports a missing verb.
      if (*num > 1000000) {
        *num = 0;
        *newi = end;
        return false;
      }
      *num = *num * 10 + (s[i] - '0');
      isnum = true;
    }
    *newi = i;
    return isnum;
  }

  // An explicit argument index "[n]" at format[*i], if any.
  bool arg_number(size_t* arg_num, std::string_view format, size_t* i, size_t num_args) {
    if (format.size() <= *i || format[*i] != '[') return false;
    // Set as soon as a bracket is seen, even a faulty one. It switches off the report of extra
    // arguments, because with explicit indexes the count of used ones says nothing.
    reordered = true;
    std::string_view f = format.substr(*i);
    int index = 0;
    // Without a closing bracket just the '[' is skipped. With one, everything up to and including
    // it is, whether or not a valid number stood inside.
    size_t wid = 1;
    bool ok = false;
    if (f.size() >= 3) {
      for (size_t j = 1; j < f.size(); j++) {
        if (f[j] != ']') continue;
        int w;
        size_t ni;
        wid = j + 1;
        // Indexes count from 1, so [1] becomes 0. The number must fill the brackets completely:
        // [1x] stops before j and is refused.
        if (parsenum(f, 1, j, &w, &ni) && ni == j) {
          index = w - 1;
          ok = true;
        }
        break;
      }
    }
    *i += wid;
    if (ok && index >= 0 && static_cast<size_t>(index) < num_args) {
      *arg_num = static_cast<size_t>(index);
      return true;
    }
    // The directive will print BADINDEX. The return value still tells whether a number was there,
    // which matters for the rule about what may follow an index.
    good_arg_num = false;
    return ok;
  }

  static bool int_from_arg(const std::vector<Value>& a, size_t* arg_num, int* num) {
    *num = 0;
    bool is_int = false;
    if (*arg_num < a.size()) {
      const Value& v = a[*arg_num];
      if (v.kind == VK::Int || v.kind == VK::Uint8) {
        if (v.i <= 1000000 && v.i >= -1000000) {
          *num = static_cast<int>(v.i);
          is_int = true;
        }
      }
      (*arg_num)++;
    }
    return is_int;
  }

  void do_printf(std::string_view format, const std::vector<Value>& a) {
    size_t end = format.size();
    size_t arg_num = 0;
    bool after_index = false;
    reordered = false;
    // Each turn copies the plain text up to the next percent sign and then handles one directive,
    // whose parts must come in a fixed order: flags, width, precision, index and verb. An index in
    // brackets may also stand before a '*'.
    for (size_t i = 0; i < end;) {
      check();
      good_arg_num = true;
      size_t lasti = i;
      while (i < end && format[i] != '%') i++;
      if (i > lasti) buf.append(format.substr(lasti, i - lasti));
      if (i >= end) break;
      i++;
      fmt.clear_flags();
      bool simple_done = false;
      for (; i < end; i++) {
        char c = format[i];
        if (c == '#') fmt.sharp = true;
        else if (c == '0') fmt.zero = true;
        else if (c == '+') fmt.plus = true;
        else if (c == '-') fmt.minus = true;
        else if (c == ' ') fmt.space = true;
        else {
          // The common short case, a lower-case verb right after the flags. It skips the whole
          // treatment of width, precision and indexes. Without an argument left it is not taken,
          // and the long way reports the missing one.
          if (c >= 'a' && c <= 'z' && arg_num < a.size()) {
            // For %v the sharp and plus flags ask for another style of the whole value. They are
            // moved to flags of their own, so the helpers do not also apply their numeric meaning.
            if (c == 'v') {
              fmt.sharp_v = fmt.sharp;
              fmt.sharp = false;
              fmt.plus_v = fmt.plus;
              fmt.plus = false;
            }
            print_arg(a[arg_num], static_cast<char32_t>(c));
            arg_num++;
            i++;
            simple_done = true;
          }
          break;
        }
      }
      if (simple_done) continue;

      after_index = arg_number(&arg_num, format, &i, a.size());

      if (i < end && format[i] == '*') {
        i++;
        fmt.wid_present = int_from_arg(a, &arg_num, &fmt.wid);
        if (!fmt.wid_present) buf += "%!(BADWIDTH)";
        // A negative width from an argument means left alignment: %*d with -5 and 42 prints 42
        // followed by three spaces. The zero flag is dropped since the padding is now on the
        // right.
        if (fmt.wid < 0) {
          fmt.wid = -fmt.wid;
          fmt.minus = true;
          fmt.zero = false;
        }
        after_index = false;
      } else {
        size_t ni;
        fmt.wid_present = parsenum(format, i, end, &fmt.wid, &ni);
        i = ni;
        // An index must be followed by a '*' or by the verb. In %[2]5d a literal width follows it,
        // so the directive is marked as bad.
        if (after_index && fmt.wid_present) good_arg_num = false;
      }

      if (i + 1 < end && format[i] == '.') {
        i++;
        if (after_index) good_arg_num = false;
        after_index = arg_number(&arg_num, format, &i, a.size());
        if (i < end && format[i] == '*') {
          i++;
          fmt.prec_present = int_from_arg(a, &arg_num, &fmt.prec);
          // A negative precision has no meaning, so it is treated as absent and reported. A
          // negative width, in contrast, was accepted above.
          if (fmt.prec < 0) {
            fmt.prec = 0;
            fmt.prec_present = false;
          }
          if (!fmt.prec_present) buf += "%!(BADPREC)";
          after_index = false;
        } else {
          size_t ni;
          fmt.prec_present = parsenum(format, i, end, &fmt.prec, &ni);
          i = ni;
          // A point with no number after it is a precision of 0, so %.f prints no decimals.
          if (!fmt.prec_present) {
            fmt.prec = 0;
            fmt.prec_present = true;
          }
        }
      }

      // The index for the verb itself, unless one was already read that no '*' used up.
      if (!after_index) after_index = arg_number(&arg_num, format, &i, a.size());

      if (i >= end) {
        buf += "%!(NOVERB)";
        break;
      }
      size_t size;
      char32_t verb = static_cast<unsigned char>(format[i]);
      size = 1;
      // A verb beyond ASCII is decoded whole, so that the error mark shows the character and the
      // scan goes on after it and not in its middle.
      if (verb >= 0x80) verb = decode_rune(format.substr(i), &size);
      i += size;

      // Two percent signs print one and use no argument, which is why this comes before the tests
      // for a missing one.
      if (verb == '%') {
        buf += '%';
      } else if (!good_arg_num) {
        buf += "%!";
        append_rune(buf, verb);
        buf += "(BADINDEX)";
      } else if (arg_num >= a.size()) {
        buf += "%!";
        append_rune(buf, verb);
        buf += "(MISSING)";
      } else {
        if (verb == 'v') {
          fmt.sharp_v = fmt.sharp;
          fmt.sharp = false;
          fmt.plus_v = fmt.plus;
          fmt.plus = false;
        }
        print_arg(a[arg_num], verb);
        arg_num++;
      }
    }
    // Arguments that no directive used are listed after the text: "%d" with 1 and 2 gives
    // 1%!(EXTRA int=2).
    if (!reordered && arg_num < a.size()) {
      fmt.clear_flags();
      buf += "%!(EXTRA ";
      for (size_t k = arg_num; k < a.size(); k++) {
        if (k > arg_num) buf += ", ";
        if (!a[k].valid()) {
          buf += "<nil>";
        } else {
          buf += type_name(a[k]);
          buf += '=';
          print_arg(a[k], 'v');
        }
      }
      buf += ')';
    }
    check();
  }

  void do_print(const std::vector<Value>& a) {
    bool prev_string = false;
    for (size_t k = 0; k < a.size(); k++) {
      bool is_string = a[k].kind == VK::String;
      // A space goes between two operands only when neither is a string: 1, 2, "a" and 3 print as
      // "1 2a3". println, below, separates all of them.
      if (k > 0 && !is_string && !prev_string) buf += ' ';
      print_arg(a[k], 'v');
      prev_string = is_string;
      check();
    }
  }

  void do_println(const std::vector<Value>& a) {
    for (size_t k = 0; k < a.size(); k++) {
      if (k > 0) buf += ' ';
      print_arg(a[k], 'v');
      check();
    }
    buf += '\n';
  }
};

// How a value prints with {{...}}.
std::string print_value(const Value& v) {
  // A missing value has a text of its own here; print_arg would write the form that printf uses.
  // Strings are returned directly and need no Printer.
  if (!v.valid()) return "<no value>";
  if (v.kind == VK::String) return v.sv();
  Printer p;
  p.print_arg(v, 'v');
  return p.buf;
}

// %v of a value inside an error text.
std::string value_text(const Value& v) {
  // Error texts name a missing value differently from the output, following the reference engine.
  if (!v.valid()) return "<invalid reflect.Value>";
  return print_value(v);
}

// ---------------------------------------------------------------------------
// Escapers

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      // A zero byte is replaced by U+FFFD, written here as its three UTF-8 bytes. The other cases
      // cover the characters that could end text or an attribute value in HTML.
      case '\0': out += "\xEF\xBF\xBD"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string js_escape(std::string_view s) {
  std::string out;
  const char* hex = "0123456789ABCDEF";
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '\\': out += "\\\\"; continue;
        case '\'': out += "\\'"; continue;
        case '"': out += "\\\""; continue;
        case '<': out += "\\u003C"; continue;
        case '>': out += "\\u003E"; continue;
        case '&': out += "\\u0026"; continue;
        case '=': out += "\\u003D"; continue;
      }
      if (c < ' ') {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    size_t w;
    char32_t r = decode_rune(s.substr(i), &w);
    if (is_print(r)) {
      out.append(s.substr(i, w));
    } else {
      char b[16];
      snprintf(b, sizeof b, "\\u%04X", static_cast<unsigned>(r));
      out += b;
    }
    // The loop adds one itself, so only the remaining bytes of the character are skipped here.
    i += w - 1;
  }
  return out;
}

std::string query_escape(std::string_view s) {
  std::string out;
  const char* hex = "0123456789ABCDEF";
  // Works on bytes and not on characters, so U+00E9 becomes %C3%A9. A space becomes a plus sign,
  // the convention for query strings; a real plus is escaped as %2B and stays distinct.
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Comparisons

enum class BK { Invalid, Bool, Complex, Int, Float, String, Uint };

// Sorts values into the groups that may be compared with each other. Int and Uint stay apart, but
// eq2 and lt2 handle that one mixed pair themselves.
BK basic_kind(const Value& v) {
  switch (v.kind) {
    case VK::Bool: return BK::Bool;
    case VK::Complex: return BK::Complex;
    case VK::Int: return BK::Int;
    case VK::Uint8: return BK::Uint;
    case VK::Float: return BK::Float;
    case VK::String: return BK::String;
    default: return BK::Invalid;
  }
}

std::string incompatible(const Value& a, const Value& b) {
  return std::string("incompatible types for comparison: ") + type_name(a) + " and " + type_name(b);
}

bool eq2(const Value& a, const Value& b) {
  BK k1 = basic_kind(a), k2 = basic_kind(b);
  if (k1 != k2) {
    // Both kinds keep their number in i. The unsigned side is never negative, so a negative int
    // cannot equal it.
    if (k1 == BK::Int && k2 == BK::Uint) return a.i >= 0 && a.i == b.i;
    if (k1 == BK::Uint && k2 == BK::Int) return b.i >= 0 && a.i == b.i;
    // Two real values of different kinds are an error, so 1 and "1" are not just unequal.
    // Comparing with no value is allowed and gives false, which lets a template test for it.
    if (a.valid() && b.valid()) throw FuncError{incompatible(a, b)};
    return false;
  }
  switch (k1) {
    case BK::Bool: return a.b == b.b;
    case BK::Complex: return a.f == b.f && a.im == b.im;
    case BK::Float: return a.f == b.f;
    case BK::Int: case BK::Uint: return a.i == b.i;
    case BK::String: return a.sv() == b.sv();
    default: return true;  // nil equals nil
  }
}

bool lt2(const Value& a, const Value& b) {
  BK k1 = basic_kind(a), k2 = basic_kind(b);
  // Unlike equality, order needs a value on both sides. The same goes for the kinds: booleans and
  // complex numbers have equality but no order.
  if (k1 == BK::Invalid || k2 == BK::Invalid) throw FuncError{"invalid type for comparison"};
  if (k1 != k2) {
    if (k1 == BK::Int && k2 == BK::Uint) return a.i < 0 || a.i < b.i;
    if (k1 == BK::Uint && k2 == BK::Int) return b.i >= 0 && a.i < b.i;
    throw FuncError{incompatible(a, b)};
  }
  switch (k1) {
    case BK::Bool: case BK::Complex: throw FuncError{"invalid type for comparison"};
    case BK::Float: return a.f < b.f;
    case BK::Int: case BK::Uint: return a.i < b.i;
    // Strings are ordered byte by byte, with no regard for language; for valid UTF-8 this is the
    // order of the code points.
    case BK::String: return a.sv() < b.sv();
    default: return false;
  }
}

int64_t index_arg(const Value& idx, int64_t cap) {
  int64_t x;
  switch (idx.kind) {
    case VK::Int: case VK::Uint8: x = idx.i; break;
    case VK::None: case VK::Missing: throw FuncError{"cannot index slice/array with nil"};
    default: throw FuncError{std::string("cannot index slice/array with type ") + type_name(idx)};
  }
  // cap itself is allowed, because it is a valid end for a slice. index has to refuse it
  // separately.
  if (x < 0 || x > cap) throw FuncError{"index out of range: " + itos(x)};
  return x;
}

// ---------------------------------------------------------------------------
// Executor

struct Var {
  std::string name;
  Value value;
};

// How break and continue travel. walk returns them, an enclosing list stops at once and passes
// them up through if and with, and the nearest walk_range uses them up.
enum class Flow { Normal, Break, Continue };

// Walks a tree and appends to the output. An object serves one execution, since the counters are
// never reset. Errors are thrown from any depth and end the run, so the functions restore their
// state only when they return normally.
struct Exec {
  const Template* tmpl;
  const TmplTree* tree = nullptr;
  std::string* out;
  // A stack of the variables in scope. Blocks remember its size and cut it back when they end.
  std::vector<Var> vars;
  // The first entry the current body may see. Lookups stop here, which hides the caller's
  // variables from a called template.
  size_t var_base = 0;
  // The node that an error will name. Evaluating a child changes it, so code that can fail after
  // such a call first sets it again.
  const Node* at = nullptr;
  int depth = 0;
  uint64_t steps = 0;
  uint64_t bytes = 0;


  // Error texts are built out of line so that the recursive functions keep
  // small stack frames.
  template <class F>
  [[noreturn, gnu::noinline, gnu::cold]] void fail(F&& make_msg) {
    errorf(make_msg());
  }
  [[noreturn, gnu::noinline]] void errorf(const std::string& msg) {
    std::string name = go_quote(tree->name);
    if (!at) throw ExecError{"template: " + tree->name + ": " + msg};
    // Positions are offsets into the whole text, also for bodies from {{define}}, so the line and
    // column always refer to the file the author wrote. The line counts from 1, the column counts
    // bytes from 0, and an error at the very start is 1:0.
    std::string_view text = tmpl->text;
    size_t pos = at->pos <= text.size() ? at->pos : text.size();
    std::string_view before = text.substr(0, pos);
    size_t nl = before.rfind('\n');
    size_t col = nl == std::string_view::npos ? pos : pos - (nl + 1);
    int64_t line = 1;
    for (char c : before) line += c == '\n';
    std::string context = node_string(*at);
    // A block's text can be long, so only its start is quoted to show the place.
    if (context.size() > 20) context = std::string(truncate_runes(context, 20)) + "...";
    throw ExecError{"template: " + tmpl->parse_name + ":" + itos(line) + ":" + itos(static_cast<int64_t>(col)) +
                    ": executing " + name + " at <" + context + ">: " + msg};
  }

  void step() {
    if (++steps > kMaxSteps) fail([&] { return std::string("exceeded maximum number of steps (" + itos(kMaxSteps) + ")"); });
  }
  // The amount is added first and then tested, so exactly kMaxBytes is still allowed. Callers
  // charge before they append, so the output itself stays within the limit.
  void charge(uint64_t n) {
    bytes += n;
    if (bytes > kMaxBytes) fail([&] { return std::string("exceeded maximum output size (" + itos(kMaxBytes) + " bytes)"); });
  }
  // Written so that the unsigned subtraction cannot wrap.
  uint64_t remaining() const { return bytes >= kMaxBytes ? 0 : kMaxBytes - bytes; }

  // One level of nesting for the lifetime of the object. Only calls of
  // templates can go this deep, since parsing bounds each tree's nesting.
  struct Deeper {
    Exec* e;
    // The depth is raised only after the test. When the test throws, the constructor has not
    // finished and no destructor runs, so the count is still right.
    explicit Deeper(Exec* x) : e(x) {
      if (e->depth >= kMaxExecDepth)
        e->fail([] { return "exceeded maximum template depth (" + itos(kMaxExecDepth) + ")"; });
      e->depth++;
    }
    ~Deeper() { e->depth--; }
  };

  // Searches from the newest entry down, so a variable declared in an inner block hides an outer
  // one of the same name.
  Value var_value(const std::string& name) {
    for (size_t i = vars.size(); i-- > var_base;)
      if (vars[i].name == name) return vars[i].value;
    fail([&] { return std::string("undefined variable: " + name); });
  }
  // Changes the nearest variable of that name in place. If it was declared outside the current
  // block, the new value stays after the block ends, which ":=" inside it would not achieve.
  void set_var(const std::string& name, const Value& v) {
    for (size_t i = vars.size(); i-- > var_base;)
      if (vars[i].name == name) {
        vars[i].value = v;
        return;
      }
    fail([&] { return std::string("undefined variable: " + name); });
  }

  void write(const std::string& s) {
    charge(s.size());
    *out += s;
  }

  // Executes one node with dot as the current value. The step is counted after at is set, so that
  // running out of steps is reported at the right node.
  Flow walk(const Value& dot, const Node& n) {
    at = &n;
    step();
    switch (n.type) {
      case NT::Action: {
        Value v = eval_pipeline(dot, n.pipe.get());
        // An action that declares or sets a variable prints nothing. at is set again first,
        // because the pipeline moved it and a full output should be blamed on this action.
        if (n.pipe->decl.empty()) {
          at = &n;
          write(print_value(v));
        }
        return Flow::Normal;
      }
      case NT::Break: return Flow::Break;
      case NT::Continue: return Flow::Continue;
      case NT::Comment: return Flow::Normal;
      case NT::If: case NT::With: return walk_if_or_with(dot, n);
      case NT::List:
        for (auto& c : n.nodes) {
          Flow f = walk(dot, *c);
          // The rest of the list is skipped, and the signal goes on to the range that it is meant
          // for.
          if (f != Flow::Normal) return f;
        }
        return Flow::Normal;
      case NT::Range: return walk_range(dot, n);
      case NT::Template: walk_template(dot, n); return Flow::Normal;
      case NT::Text: write(n.text); return Flow::Normal;
      default: fail([&] { return std::string("unknown node: " + node_string(n)); });
    }
  }

  Flow walk_if_or_with(const Value& dot, const Node& n) {
    Deeper d(this);
    // Taken before the pipeline runs, so a variable declared in the condition lives through both
    // branches and ends with the block.
    size_t mark = vars.size();
    Value v = eval_pipeline(dot, n.pipe.get());
    Flow f = Flow::Normal;
    // with makes the tested value the dot of its body, while if leaves the dot alone. The else
    // branch always gets the outer dot, as the value was empty.
    if (truth(v)) f = walk(n.type == NT::With ? v : dot, *n.list);
    else if (n.else_list) f = walk(dot, *n.else_list);
    vars.resize(mark);
    return f;
  }

  Flow walk_range(const Value& dot, const Node& r) {
    Deeper d(this);
    at = &r;
    // Two marks: mark0 lies before the loop variable and is restored at the end, while mark lies
    // after it and is restored after each turn. This drops what the body declared but keeps the
    // loop variable.
    size_t mark0 = vars.size();
    Value v = eval_pipeline(dot, r.pipe.get());
    size_t mark = vars.size();
    const auto& decl = r.pipe->decl;
    switch (v.kind) {
      case VK::Int: case VK::Uint8: {
        if (decl.size() > 1) fail([&] { return std::string("can't use " + value_text(v) + " to iterate over more than one variable"); });
        // Zero or a negative count means no turns, and the else branch below runs.
        if (v.i <= 0) break;
        for (int64_t k = 0; k < v.i; k++) {
          // Counts from 0 up to but not including v.i, and each element has the kind of the limit.
          // Range over 3 gives 0, 1 and 2.
          Value elem = Value::integer(k, v.kind);
          // The pipeline already pushed the declared variable, holding the limit itself, and each
          // turn replaces its value. It is the last entry because the body's variables were cut
          // off after the turn before. With "=" an outer variable is set instead.
          if (!decl.empty()) {
            if (r.pipe->is_assign) set_var(decl[0]->ident[0], elem);
            else vars[vars.size() - 1].value = elem;
          }
          Flow f = walk(elem, *r.list);
          vars.resize(mark);
          // Continue needs no case of its own: the body has already stopped early, and the next
          // turn simply begins.
          if (f == Flow::Break) break;
        }
        vars.resize(mark0);
        return Flow::Normal;
      }
      case VK::None: case VK::Missing: break;
      // Strings end up here too, so the input data cannot be looped over directly.
      default: fail([&] { return std::string("range can't iterate over " + value_text(v)); });
    }
    Flow f = Flow::Normal;
    // A break in the else branch is returned and not used up, since it belongs to an outer range;
    // the parser counted it that way.
    if (r.else_list) f = walk(dot, *r.else_list);
    vars.resize(mark0);
    return f;
  }

  void walk_template(const Value& dot, const Node& t) {
    at = &t;
    auto it = tmpl->trees.find(t.text);
    if (it == tmpl->trees.end()) fail([&] { return std::string("template " + go_quote(t.text) + " not defined"); });
    Deeper d(this);
    // Evaluated before tree and var_base change, because the argument belongs to the caller and
    // may use the caller's variables.
    Value v = t.pipe ? eval_pipeline(dot, t.pipe.get()) : Value();
    const TmplTree* saved_tree = tree;
    size_t saved_base = var_base;
    size_t mark = vars.size();
    tree = it->second.get();
    // From here on lookups see only what the called body declares, starting with its own "$",
    // which is the argument it was given.
    var_base = vars.size();
    vars.push_back(Var{"$", v});
    walk(v, *tree->root);
    vars.resize(mark);
    var_base = saved_base;
    tree = saved_tree;
  }

  // Runs the commands from left to right, each one receiving the value of the one before as its
  // last argument: "a" | printf "%s-%s" "b" gives b-a. The first gets the missing mark, which
  // stands for no argument. The result is then bound to the variables, if any, and also returned.
  Value eval_pipeline(const Value& dot, const Node* pipe) {
    if (!pipe) return Value();
    Deeper d(this);
    at = pipe;
    Value v = Value::missing();
    for (auto& cmd : pipe->nodes) v = eval_command(dot, *cmd, v);
    for (auto& var : pipe->decl) {
      if (pipe->is_assign) set_var(var->ident[0], v);
      else vars.push_back(Var{var->ident[0], v});
    }
    return v;
  }

  void not_a_function(const Node& cmd, const Value& final) {
    // Arguments can come in two ways, written after the word or piped into it, and a plain value
    // accepts neither.
    if (cmd.nodes.size() > 1 || final.kind != VK::Missing)
      fail([&] { return std::string("can't give argument to non-function " + node_string(*cmd.nodes[0])); });
  }

  Value eval_command(const Value& dot, const Node& cmd, const Value& final) {
    // Counted here as well as in walk, so a long pipeline inside one action uses up steps too.
    step();
    const Node& first = *cmd.nodes[0];
    switch (first.type) {
      case NT::Field: return eval_field_node(dot, first, &cmd, final);
      case NT::Chain: return eval_chain_node(dot, first, &cmd, final);
      case NT::Identifier: return eval_function(dot, first, &cmd, final);
      case NT::Pipe:
        // Tested before the nested pipeline runs, so a pointless argument is reported without
        // evaluating it.
        not_a_function(cmd, final);
        return eval_pipeline(dot, &first);
      case NT::Variable: return eval_variable_node(dot, first, &cmd, final);
      default: break;
    }
    at = &first;
    not_a_function(cmd, final);
    switch (first.type) {
      case NT::Bool: return Value::boolean(first.boolean);
      case NT::Dot: return dot;
      case NT::Nil: fail([&] { return std::string("nil is not a command"); });
      case NT::Number: return ideal_constant(first);
      case NT::String: return Value::str(first.str);
      default: fail([&] { return std::string("can't evaluate command " + go_quote(node_string(first))); });
    }
  }

  // Gives a literal the type it has without any context. The spelling decides between integer and
  // float, because parse_number records every reading that fits.
  Value ideal_constant(const Node& c) {
    at = &c;
    const Number& n = c.num;
    const std::string& t = c.text;
    if (n.is_complex) {
      Value v;
      v.kind = VK::Complex;
      v.f = n.re;
      v.im = n.im;
      return v;
    }
    // In a hexadecimal integer 'e' is a digit: 0x1e contains one of the letters searched for below
    // but is 30 and no float. A 'p' makes it a float after all. The character constant 'e' is
    // exempted for the same reason.
    bool hex_int = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') && t.find_first_of("pP") == std::string::npos;
    bool rune_int = !t.empty() && t[0] == '\'';
    if (n.is_float && !hex_int && !rune_int && t.find_first_of(".eEpP") != std::string::npos) return Value::floating(n.f);
    if (n.is_int) return Value::integer(n.i);
    // Only literals above the largest int64_t reach this line, as smaller ones also have the int
    // reading.
    if (n.is_uint) fail([&] { return std::string(t + " overflows int"); });
    return Value();
  }

  Value eval_field_node(const Value& dot, const Node& field, const Node* cmd, const Value& final) {
    at = &field;
    return eval_field_chain(dot, field.ident, 0, cmd, final);
  }

  Value eval_chain_node(const Value& dot, const Node& chain, const Node* cmd, const Value& final) {
    at = &chain;
    if (chain.pipe->type == NT::Nil) fail([&] { return std::string("indirection through explicit nil in " + node_string(chain)); });
    // The operand is evaluated as an argument, so it gets no piped value of its own; the piped one
    // belongs to the chain as a whole.
    Value recv = eval_arg_any(dot, *chain.pipe);
    return eval_field_chain(recv, chain.ident, 0, cmd, final);
  }

  Value eval_variable_node(const Value& dot, const Node& var, const Node* cmd, const Value& final) {
    (void)dot;
    at = &var;
    Value v = var_value(var.ident[0]);
    if (var.ident.size() == 1) {
      // cmd is null when the variable is itself an argument, and then there is nothing to check.
      // As the first word of a command it must stand alone.
      if (cmd) not_a_function(*cmd, final);
      return v;
    }
    return eval_field_chain(v, var.ident, 1, cmd, final);
  }

  // Strings and numbers have neither fields nor methods; only "no value" lets a
  // chain go on (yielding no value).
  Value eval_field_chain(const Value& recv, const std::vector<std::string>& ident, size_t from, const Node*, const Value&) {
    for (size_t k = from; k < ident.size(); k++) {
      if (!recv.valid()) continue;
      fail([&] { return std::string("can't evaluate field " + ident[k] + " in type " + type_name(recv)); });
    }
    return Value();
  }

  // An argument passed to a parameter of type any.
  Value eval_arg_any(const Value& dot, const Node& n) {
    // Nested calls get the missing mark as their piped value: in a | f (g 1) the value goes to f
    // and not to g. nil turns into no value here, although as a command of its own it is an error.
    at = &n;
    switch (n.type) {
      case NT::Dot: return dot;
      case NT::Nil: return Value();
      case NT::Field: return eval_field_node(dot, n, nullptr, Value::missing());
      case NT::Variable: return eval_variable_node(dot, n, nullptr, Value::missing());
      case NT::Pipe: return eval_pipeline(dot, &n);
      case NT::Identifier: return eval_function(dot, n, nullptr, Value::missing());
      case NT::Chain: return eval_chain_node(dot, n, nullptr, Value::missing());
      case NT::Bool: return Value::boolean(n.boolean);
      case NT::Number: return ideal_constant(n);
      case NT::String: return Value::str(n.str);
      default: fail([&] { return std::string("can't handle " + node_string(n) + " for arg of type interface {}"); });
    }
  }

  // An argument passed to printf's format parameter (type string).
  Value eval_arg_string(const Value& dot, const Node& n) {
    // A literal of the wrong type is refused by its node, with its text in the message. Other
    // operands have to be evaluated first and are then checked by their value.
    at = &n;
    Value v;
    switch (n.type) {
      case NT::String: return Value::str(n.str);
      case NT::Nil: fail([&] { return std::string("cannot assign nil to string"); });
      case NT::Bool: case NT::Number: fail([&] { return std::string("expected string; found " + node_string(n)); });
      default: v = eval_arg_any(dot, n);
    }
    return validate_string(v);
  }

  Value validate_string(const Value& v) {
    if (!v.valid()) fail([&] { return std::string("invalid value; expected string"); });
    if (v.kind != VK::String) fail([&] { return std::string(std::string("wrong type for value; expected string; got ") + type_name(v)); });
    return v;
  }

  // The number of arguments of one function. Variadic ones take fixed or more, the others exactly
  // fixed. call_builtin reads its arguments without further checks on the strength of this.
  struct Builtin {
    const char* name;
    int fixed;  // parameters before the variadic part, or the exact count
    bool variadic;
  };

  static const Builtin* find_builtin(const std::string& name) {
    static const Builtin kBuiltins[] = {
        {"and", 1, true},    {"or", 1, true},      {"not", 1, false},  {"len", 1, false},
        {"index", 1, true},  {"slice", 1, true},   {"print", 0, true}, {"printf", 1, true},
        {"println", 0, true}, {"html", 0, true},   {"js", 0, true},    {"urlquery", 0, true},
        {"eq", 1, true},     {"ne", 2, false},     {"lt", 2, false},   {"le", 2, false},
        {"gt", 2, false},    {"ge", 2, false},     {"call", 1, true},
    };
    for (auto& b : kBuiltins)
      if (name == b.name) return &b;
    return nullptr;
  }

  Value eval_function(const Value& dot, const Node& ident, const Node* cmd, const Value& final) {
    at = &ident;
    const std::string& name = ident.text;
    const Builtin* b = find_builtin(name);
    if (!b) fail([&] { return std::string(go_quote(name) + " is not a defined function"); });
    // Only the nodes are collected here. Evaluating them is left for later, since and and or must
    // be able to skip some.
    std::vector<const Node*> args;
    if (cmd)
      for (size_t k = 1; k < cmd->nodes.size(); k++) args.push_back(cmd->nodes[k].get());
    // A piped value counts as one more argument, so {{"a" | len}} has the one that len needs.
    size_t num_in = args.size() + (final.kind != VK::Missing ? 1 : 0);
    if (b->variadic) {
      if (num_in < static_cast<size_t>(b->fixed))
        fail([&] { return std::string("wrong number of args for " + name + ": want at least " + itos(b->fixed) + " got " + itos(static_cast<int64_t>(args.size()))); });
    } else if (num_in != static_cast<size_t>(b->fixed)) {
      fail([&] { return std::string("wrong number of args for " + name + ": want " + itos(b->fixed) + " got " + itos(static_cast<int64_t>(num_in))); });
    }
    // A failing function is reported at the whole command when there is one, and at its name when
    // it is used as a bare argument.
    const Node& where = cmd ? *cmd : ident;

    if (name == "and" || name == "or") {
      // Returns the value that decided and not just true or false: or "" "x" gives "x", and and 1
      // 0 2 gives 0. Arguments after the deciding one are not evaluated, so errors in them do not
      // show. A piped value comes last and is returned when nothing before it decided.
      Value v;
      for (const Node* a : args) {
        v = eval_arg_any(dot, *a);
        if (truth(v) == (name == "or")) return v;
      }
      if (final.kind != VK::Missing) v = final;
      return v;
    }

    std::vector<Value> argv;
    if (name == "printf") {
      // The first argument is the format and must be a string. When nothing is written after
      // printf, the piped value takes that place and is checked in the same way.
      if (!args.empty()) argv.push_back(eval_arg_string(dot, *args[0]));
      for (size_t k = 1; k < args.size(); k++) argv.push_back(eval_arg_any(dot, *args[k]));
      if (final.kind != VK::Missing) {
        if (args.empty()) argv.push_back(validate_string(final));
        else argv.push_back(final);
      }
    } else {
      for (const Node* a : args) argv.push_back(eval_arg_any(dot, *a));
      if (final.kind != VK::Missing) argv.push_back(final);
    }

    try {
      Value r = call_builtin(name, argv, args.empty() ? nullptr : args[0], final);
      // Charged even when the result is never printed, so a template cannot build up large strings
      // in variables for free.
      if (r.kind == VK::String) charge(r.sv().size());
      return r;
    } catch (const FuncError& e) {
      // Evaluating the arguments moved at, so it is set back before the plain message gets its
      // location.
      at = &where;
      fail([&] { return std::string("error calling " + name + ": " + e.msg); });
    }
  }

  // Runs one function on arguments that are already evaluated; eval_function has checked their
  // number. first_arg and final are used only to word the error of call. Failures are thrown as
  // FuncError, without a location.
  Value call_builtin(const std::string& name, std::vector<Value>& a, const Node* first_arg, const Value& final) {
    if (name == "not") return Value::boolean(!truth(a[0]));
    if (name == "len") {
      const Value& v = a[0];
      // The length counts bytes, as do the positions that index and slice take.
      if (v.kind == VK::String) return Value::integer(static_cast<int64_t>(v.sv().size()));
      if (!v.valid()) throw FuncError{"reflect: call of reflect.Value.Type on zero Value"};
      throw FuncError{std::string("len of type ") + type_name(v)};
    }
    if (name == "index") {
      Value item = a[0];
      if (!item.valid()) throw FuncError{"index of untyped nil"};
      for (size_t k = 1; k < a.size(); k++) {
        if (item.kind != VK::String) throw FuncError{std::string("can't index item of type ") + type_name(item)};
        int64_t len = static_cast<int64_t>(item.sv().size());
        int64_t x = index_arg(a[k], len);
        if (x == len) throw FuncError{"reflect: string index out of range"};
        // The result is a number and not a string: index "abc" 1 is 98. A second index would then
        // be applied to that number and fails in the test above. The cast through unsigned char
        // keeps bytes from 0x80 up positive.
        item = Value::integer(static_cast<unsigned char>(item.sv()[static_cast<size_t>(x)]), VK::Uint8);
      }
      return item;
    }
    if (name == "slice") {
      const Value& item = a[0];
      if (!item.valid()) throw FuncError{"slice of untyped nil"};
      size_t n = a.size() - 1;
      if (n > 3) throw FuncError{"too many slice indexes: " + itos(static_cast<int64_t>(n))};
      if (item.kind != VK::String) throw FuncError{std::string("can't slice item of type ") + type_name(item)};
      if (n == 3) throw FuncError{"cannot 3-index slice a string"};
      int64_t len = static_cast<int64_t>(item.sv().size());
      // Missing bounds mean the whole string, and up to two given ones replace them in order:
      // slice "abcd" 1 3 gives "bc", and slice "abcd" 1 gives "bcd".
      int64_t idx[2] = {0, len};
      for (size_t k = 0; k < n; k++) idx[k] = index_arg(a[k + 1], len);
      // index_arg has checked each bound against the length, but not the two against each other; a
      // start after the end would make the length below negative.
      if (idx[0] > idx[1]) throw FuncError{"invalid slice index: " + itos(idx[0]) + " > " + itos(idx[1])};
      if (idx[0] == 0 && idx[1] == len) return item;
      return Value::str(item.sv().substr(static_cast<size_t>(idx[0]), static_cast<size_t>(idx[1] - idx[0])));
    }
    if (name == "print" || name == "println" || name == "printf") {
      Printer p;
      // The printer may produce no more than the budget still allows. Without this a large result
      // would be built first and refused only when it is charged.
      p.limit = remaining();
      if (name == "print") p.do_print(a);
      else if (name == "println") p.do_println(a);
      else p.do_printf(a[0].sv(), std::vector<Value>(a.begin() + 1, a.end()));
      return Value::str(std::move(p.buf));
    }
    if (name == "html" || name == "js" || name == "urlquery") {
      std::string s;
      // A single string is escaped as it is. Anything else is first joined by the rules of print,
      // with missing values replaced so that they read as they do in the output.
      if (a.size() == 1 && a[0].kind == VK::String) {
        s = a[0].sv();
      } else {
        for (auto& v : a)
          if (!v.valid()) v = Value::str("<no value>");
        Printer p;
        p.limit = remaining();
        p.do_print(a);
        s = std::move(p.buf);
      }
      // Tested on the text before escaping, which can make it several times longer; the finished
      // result is charged in full afterwards.
      if (s.size() > remaining()) throw FuncError{"output limit exceeded"};
      if (name == "html") return Value::str(html_escape(s));
      if (name == "js") return Value::str(js_escape(s));
      return Value::str(query_escape(s));
    }
    if (name == "eq") {
      if (a.size() < 2) throw FuncError{"missing argument for comparison"};
      // True when the first argument equals any of the others, so eq $x 1 2 asks whether $x is one
      // of the two. It stops at the first match, and later arguments of the wrong type then cause
      // no error.
      for (size_t k = 1; k < a.size(); k++) {
        compare_cost(a[0], a[k]);
        if (eq2(a[0], a[k])) return Value::boolean(true);
      }
      return Value::boolean(false);
    }
    if (name == "ne") {
      compare_cost(a[0], a[1]);
      return Value::boolean(!eq2(a[0], a[1]));
    }
    if (name == "lt" || name == "le" || name == "gt" || name == "ge") {
      compare_cost(a[0], a[1]);
      // All four orders come from "less" and "equal": ge is not less, le is less or equal, and gt
      // is the opposite of le. lt2 runs first in each case, so types without an order are always
      // refused.
      bool less = lt2(a[0], a[1]);
      if (name == "lt") return Value::boolean(less);
      if (name == "ge") return Value::boolean(!less);
      bool le = less || eq2(a[0], a[1]);
      return Value::boolean(name == "le" ? le : !le);
    }
    if (name == "call") {
      // No value can hold a function, so call always ends in an error, and the rest of this branch
      // only words it. The callee is named by its source text, or by the piped value when no
      // argument was written.
      const Value& fn = a[0];
      if (!fn.valid()) throw FuncError{"call of nil"};
      std::string callee;
      if (first_arg) callee = node_string(*first_arg);
      else if (final.kind == VK::String) callee = final.sv();
      else callee = std::string("<") + type_name(final) + " Value>";
      throw FuncError{"non-function " + callee + " of type " + type_name(fn)};
    }
    throw FuncError{"unknown function"};
  }

  // Comparing long strings costs time without producing output; count it.
  void compare_cost(const Value& x, const Value& y) {
    // A comparison reads at most as many bytes as the shorter string has, so that is what it
    // costs. Counted against the same budget as output, it bounds loops that compare long strings.
    if (x.kind == VK::String && y.kind == VK::String) charge(std::min(x.sv().size(), y.sv().size()));
  }
};

}  // namespace

// Runs the main tree with data as both the dot and "$". out is cleared first and filled as
// execution goes on, so after a failure it holds what was written up to that point; the caller has
// to go by the return value.
bool tmpl_execute(const Template& t, const std::string& data, std::string* out, std::string* err) {
  out->clear();
  auto it = t.trees.find(t.parse_name);
  if (it == t.trees.end()) return true;
  Exec e;
  e.tmpl = &t;
  e.tree = it->second.get();
  e.out = out;
  Value dot = Value::str(data);
  e.vars.push_back(Var{"$", dot});
  try {
    e.walk(dot, *e.tree->root);
  } catch (const ExecError& x) {
    if (err) *err = x.msg;
    return false;
  } catch (const FuncError& x) {
    // Functions called through eval_function have their errors located there. One that is thrown
    // elsewhere, such as while printing an action's value, gets just the template name.
    if (err) *err = "template: " + t.parse_name + ": " + x.msg;
    return false;
  } catch (const std::bad_alloc&) {
    if (err) *err = "template: " + t.parse_name + ": out of memory";
    return false;
  }
  return true;
}

// The quoting of the engine's own messages, offered to other code so that its texts match them.
std::string tmpl_quote(std::string_view s) { return go_quote(s); }
