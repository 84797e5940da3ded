uniform vec2 geo_source_size;
// World cell p of the geo window: cell k + 1 holds source texel k, the border cells repeat the edge.
float geo_height(vec2 p,float level){
  if(level<0.5){
    vec2 q=clamp(p-1.0,vec2(0.0),geo_source_size-1.0);
    return texture2DLod(mipmap,(q+0.5)*mipmap_tex_inv_size,0.0).x;
  }
  float s=exp2(level);
  vec2 c=floor(p/s)*s;
  vec2 lo=floor(clamp(c-1.0,vec2(0.0),geo_source_size-1.0)/s)*s;
  vec2 hi=floor(clamp(c+s-1.0,vec2(0.0),geo_source_size-1.0)/s)*s;
  float a=texture2DLod(mipmap,(lo+0.5)*mipmap_tex_inv_size,level).x;
  float b=texture2DLod(mipmap,(hi+0.5)*mipmap_tex_inv_size,level).x;
  float c0=texture2DLod(mipmap,(vec2(lo.x,hi.y)+0.5)*mipmap_tex_inv_size,level).x;
  float c1=texture2DLod(mipmap,(vec2(hi.x,lo.y)+0.5)*mipmap_tex_inv_size,level).x;
  return max(max(a,b),max(c0,c1));
}
