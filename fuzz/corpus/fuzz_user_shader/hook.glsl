//!PARAM strength
//!TYPE float
//!MINIMUM 0
//!MAXIMUM 1
0.5

//!HOOK MAIN
//!BIND HOOKED
//!DESC seed pass
//!WHEN HOOKED.w 100 >
//!WIDTH HOOKED.w 2 *
//!HEIGHT HOOKED.h 2 *
//!COMPONENTS 4
vec4 hook() { return HOOKED_tex(HOOKED_pos) * strength; }
