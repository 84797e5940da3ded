uniform vec2 geo_source_size;
// World cell p of the geo window: cell k + 1 holds source texel k, the border cells repeat the edge.
// Above level 0 the height is the largest of the (up to) four level texels over the cell's source
// cells and their neighbours; at level 0 all four reads are the cell's own texel, so that one
// branch-free shape serves every level.
float geo_height(vec2 p,float level){
  float s=exp2(level);
  vec2 c=floor(p/s)*s;
  vec2 q=clamp(p-1.0,vec2(0.0),geo_source_size-1.0);
  bool base=level<0.5;
  vec2 lo=base?q:floor(clamp(c-1.0,vec2(0.0),geo_source_size-1.0)/s)*s;
  vec2 hi=base?q:floor(clamp(c+s-1.0,vec2(0.0),geo_source_size-1.0)/s)*s;
  float a=texture2DLod(mipmap,(lo+0.5)*mipmap_tex_inv_size,level).x;
  float b=texture2DLod(mipmap,(hi+0.5)*mipmap_tex_inv_size,level).x;
  float c0=texture2DLod(mipmap,(vec2(lo.x,hi.y)+0.5)*mipmap_tex_inv_size,level).x;
  float c1=texture2DLod(mipmap,(vec2(hi.x,lo.y)+0.5)*mipmap_tex_inv_size,level).x;
  return max(max(a,b),max(c0,c1));
}
