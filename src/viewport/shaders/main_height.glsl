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
