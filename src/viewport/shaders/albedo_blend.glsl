// Elevation colour blend of the display pass: hue and saturation from the ramp, luminance from the
// shaded image.
uniform int elevation_blend_enabled;
uniform float elevation_blend_opacity;
uniform sampler2D surface_info;
float blend_lum(vec3 c){return dot(c,vec3(0.30,0.59,0.11));}
vec3 blend_clip_color(vec3 c){
  float l=blend_lum(c);
  float lo=min(min(c.x,c.y),c.z);
  float hi=max(max(c.x,c.y),c.z);
  if(lo<0.0) c=l+(c-l)*l/(l-lo);
  if(hi>1.0) c=l+(c-l)*(1.0-l)/(hi-l);
  return c;
}
vec3 blend_set_lum(vec3 c,float l){return blend_clip_color(c+(l-blend_lum(c)));}
vec3 elevation_display_blend(vec3 base,vec2 uv){
  if(elevation_blend_enabled==0) return base;
  vec2 info=texture(surface_info,uv).xy;
  float opacity=clamp(elevation_blend_opacity,0.0,1.0)*clamp(info.y,0.0,1.0);
  if(opacity<=0.0) return base;
  vec3 shaded=clamp(base,0.0,1.0);
  return mix(shaded,blend_set_lum(elevation_color(info.x),blend_lum(shaded)),opacity);
}
