// Height texture: square, power of two, maximum mip levels; heights 0 mean no data.
uniform sampler2D mipmap;
uniform vec2 mipmap_tex_inv_size;
uniform vec4 mipmap_size;
uniform vec2 mipmap_lod;
uniform float mipmap_step;
float heightLod(vec2 i_pos,float level){
  float h=texture2DLod(mipmap,(i_pos+0.5)*mipmap_tex_inv_size,level).x*mipmap_size.z;
#ifdef OPT_LEVEL
  h=ceil(h/mipmap_step)*mipmap_step;
#endif
  return h+mipmap_size.w;}
