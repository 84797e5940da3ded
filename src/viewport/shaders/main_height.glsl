// Height texture: square, power of two, maximum mip levels; heights 0 mean no data.
uniform sampler2D mipmap;
uniform vec4 mipmap_size;
uniform vec2 mipmap_lod;
uniform float mipmap_step;
uniform vec2 mipmap_tex_inv_size;
#if defined(GEO_ATLAS)
// Geo mode: the value the geo sampler gives world cell p at `level`, from the geo atlas. Layer 0
// holds the source, layer 1 every coarser level, one texel per node; per level the origin of its block
// and its last node index.
uniform sampler2DArray geo_atlas;
uniform ivec4 geo_atlas_level[16];
float height_fetch(vec2 p,float level){
  int l=int(level);
  int coarse=min(l,1);
  ivec4 a=geo_atlas_level[l];
  ivec2 k=clamp((ivec2(p)-(1-coarse))>>l,ivec2(0),a.zw);
  return texelFetch(geo_atlas,ivec3(a.xy+k,coarse),0).x;
}
#elif defined(HEIGHT_FETCH)
// The texel a nearest-filtered, edge-clamped lookup at the centre of cell p gives at `level`.
float height_fetch(vec2 p,float level){
  int l=int(level);
  return texelFetch(mipmap,clamp(ivec2(p)>>l,ivec2(0),(textureSize(mipmap,0)>>l)-1),l).x;
}
#endif
float heightLod(vec2 i_pos,float level){
#if defined(GEO_ATLAS)||defined(HEIGHT_FETCH)
  float h=height_fetch(i_pos,level)*mipmap_size.z;
#else
  float h=texture2DLod(mipmap,(i_pos+0.5)*mipmap_tex_inv_size,level).x*mipmap_size.z;
#endif
#ifdef OPT_LEVEL
  h=ceil(h/mipmap_step)*mipmap_step;
#endif
  return h+mipmap_size.w;}
#ifdef WALK_BOUNDS
// The walk's node value in one texel fetch: a leaf gives the largest of its four corner heights (as
// heightLod reads them; the height transform below is monotone, so the largest raw value gives the
// largest height), any other node its height at the level.
#if defined(GEO_ATLAS)
// Layer 2 of the geo atlas holds the leaf bounds of world cells 0 .. W, 0 .. H.
uniform ivec2 geo_atlas_bound_last;
float walk_node(vec2 p,float level,bool leaf){
  int l=int(level);
  ivec4 a=leaf?ivec4(0,0,geo_atlas_bound_last):geo_atlas_level[l];
  return texelFetch(geo_atlas,ivec3(a.xy+clamp(ivec2(p)>>l,ivec2(0),a.zw),leaf?2:1),0).x;
}
#else
// Level l - leaf of the walk levels: at the leaf level the leaf bounds, above it the height
// texture's levels (a node there is never a leaf).
uniform sampler2D walk_levels;
float walk_node(vec2 p,float level,bool leaf){
  int l=int(level);
  int k=l-int(mipmap_lod.x);
  ivec2 last=(textureSize(walk_levels,0)>>k)-1;
  return texelFetch(walk_levels,clamp(ivec2(p)>>l,ivec2(0),last),k).x;
}
#endif
float walk_height(vec2 p,float level,bool leaf){
  float h=walk_node(p,level,leaf)*mipmap_size.z;
#ifdef OPT_LEVEL
  h=ceil(h/mipmap_step)*mipmap_step;
#endif
  return h+mipmap_size.w;
}
#endif
