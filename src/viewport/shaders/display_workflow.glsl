// Workflow layers of the display: texture overlay, contour lines and scene grading, all in display
// colour after the display curve.
uniform sampler2D workflow_surface;
uniform sampler2D workflow_texture;
uniform int texture_overlay_enabled;
uniform vec2 workflow_texture_size;
uniform float texture_opacity;
uniform float texture_exposure;
uniform float texture_contrast;
uniform float texture_saturation;
uniform float texture_shadows;
uniform float texture_highlights;
uniform float scene_exposure;
uniform float scene_gamma;
uniform float scene_brightness;
uniform float scene_contrast;
uniform float scene_saturation;
uniform float scene_temperature;
uniform float scene_shadows;
uniform float scene_highlights;
uniform int contour_enabled;
uniform sampler2D contour_source;
uniform vec2 contour_source_size;
uniform vec2 contour_source_step;
uniform vec2 contour_elevation;
uniform vec3 contour_color;
uniform float contour_interval;
uniform float contour_width;
uniform float contour_opacity;
uniform float contour_smoothing;
uniform float contour_major_every;
uniform float contour_major_width;

// Height and validity are interpolated together, so missing samples never form an artificial
// zero-height shoreline.
vec2 contour_raw(vec2 p){
  vec2 uv=(clamp(p,0.0,1.0)*(contour_source_size-1.0)+0.5)/contour_source_size;
  return textureLod(contour_source,uv,0.0).rg;
}
// (height, validity, spread of the four neighbours).
vec3 contour_height(vec2 p){
  vec2 c=contour_raw(p);
  float centre=c.r/max(c.g,1e-8);
  float lo=centre;
  float hi=centre;
  float valid=c.g;
  for(int axis=0;axis<2;axis++){
    vec2 offset=axis==0?vec2(contour_source_step.x,0.0):vec2(0.0,contour_source_step.y);
    for(int k=0;k<2;k++){
      vec2 q=contour_raw(p+offset*(k==0?-1.0:1.0));
      float h=q.r/max(q.g,1e-8);
      lo=min(lo,h);
      hi=max(hi,h);
      valid=min(valid,q.g);
    }
  }
  if(contour_smoothing<=0.0)return vec3(centre,valid,hi-lo);
  vec2 radius=contour_source_step*contour_smoothing;
  float total=0.0;
  float sum=0.0;
  for(int y=-1;y<=1;y++){
    for(int x=-1;x<=1;x++){
      float w=(x==0?2.0:1.0)*(y==0?2.0:1.0);
      vec2 q=contour_raw(p+vec2(float(x),float(y))*radius);
      valid=min(valid,q.g);
      total+=q.r*w;
      sum+=q.g*w;
    }
  }
  return vec3(total/max(sum,1e-8),valid,hi-lo);
}
// Exact box footprint of a locally straight line, also for sub-pixel widths; faded out where the
// levels crowd together.
float contour_coverage(float level,float gradient,float width){
  float distance=abs(fract(level+0.5)-0.5)/max(gradient,1e-8);
  float coverage=clamp(min(0.5,distance+width*0.5)-max(-0.5,distance-width*0.5),0.0,1.0);
  return coverage*(1.0-smoothstep(0.25,0.65,gradient));
}
vec3 contour_display(vec3 base,vec2 uv){
  if(contour_enabled==0||contour_opacity<=0.0||contour_elevation.y<=0.0)return base;
  vec4 info=texture2D(workflow_surface,uv);
  vec3 s=contour_height(info.ba);
  float level=contour_elevation.x+contour_elevation.y*s.x;
  // Derivatives before any non-uniform exit.
  float gradient=length(vec2(dFdx(level),dFdy(level)));
  if(info.g<0.5||s.y<0.999||s.z<=1e-7||gradient<1e-5)return base;
  float minor=contour_coverage(level,gradient,contour_width);
  float major=contour_coverage(level/contour_major_every,gradient/contour_major_every,contour_major_width);
  return mix(base,contour_color,clamp(max(minor,major)*contour_opacity,0.0,1.0));
}
float workflow_lum(vec3 c){return dot(c,vec3(0.2126,0.7152,0.0722));}
vec3 workflow_tonal(vec3 c,float contrast,float saturation,float shadows,float highlights){
  float l=workflow_lum(c);
  c+=(shadows*(1.0-smoothstep(0.0,0.65,l))+highlights*smoothstep(0.35,1.0,l))*0.35;
  c=(c-0.5)*exp2(contrast)+0.5;
  l=workflow_lum(c);
  return mix(vec3(l),c,1.0+saturation);
}
vec3 workflow_srgb(vec3 c){
  vec3 lo=c*12.92;
  vec3 hi=1.055*pow(max(c,vec3(0.0)),vec3(1.0/2.4))-0.055;
  return mix(hi,lo,vec3(lessThan(c,vec3(0.0031308))));
}
vec3 texture_filter(vec3 c){
  if(texture_exposure==0.0&&texture_contrast==0.0&&texture_shadows==0.0&&texture_highlights==0.0&&
     texture_saturation==0.0)return c;
  c*=exp2(texture_exposure);
  return clamp(workflow_tonal(c,texture_contrast,texture_saturation,texture_shadows,texture_highlights),0.0,1.0);
}
vec3 workflow_overlay(vec3 base,vec3 layer){
  vec3 lo=2.0*base*layer;
  vec3 hi=1.0-2.0*(1.0-base)*(1.0-layer);
  return mix(hi,lo,vec3(lessThan(base,vec3(0.5))));
}
vec3 texture_display_overlay(vec3 base,vec2 uv){
  if(texture_overlay_enabled==0||texture_opacity<=0.0)return base;
  vec4 info=texture2D(workflow_surface,uv);
  if(info.g<0.5)return base;
  vec2 tex_uv=(clamp(info.ba,0.0,1.0)*(workflow_texture_size-1.0)+0.5)/workflow_texture_size;
  vec4 layer=textureLod(workflow_texture,tex_uv,0.0);
  float opacity=clamp(layer.a*texture_opacity,0.0,1.0);
  if(opacity<=0.0)return base;
  // The sRGB texture decodes RGB only: restore its display encoding once; alpha stays linear.
  vec3 colour=texture_filter(workflow_srgb(layer.rgb));
  return mix(base,workflow_overlay(base,colour),opacity);
}
vec3 scene_filter(vec3 c){
  if(scene_exposure==0.0&&scene_gamma==2.2&&scene_brightness==0.0&&scene_contrast==0.0&&
     scene_saturation==0.0&&scene_temperature==0.0&&scene_shadows==0.0&&scene_highlights==0.0)return c;
  c*=exp2(scene_exposure);
  if(scene_gamma!=2.2)c=pow(max(c,vec3(0.0)),vec3(2.2/scene_gamma));
  c+=scene_brightness;
  c=workflow_tonal(c,scene_contrast,scene_saturation,scene_shadows,scene_highlights);
  c*=vec3(1.0+0.15*scene_temperature,1.0,1.0-0.15*scene_temperature);
  return clamp(c,0.0,1.0);
}
void main(){
